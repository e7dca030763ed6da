/*
 * Serves /metrics over HTTP from one thread that polls a wake descriptor, the listener and the
 * open connections. Listen binds and starts the thread; Run then takes a connection through
 * reading the request head, sending one answer and closing, with a deadline on both phases.
 * Rendering happens on that same thread, so a slow render holds up the other connections. The
 * destructor writes to the wake descriptor, joins the thread and only then closes the descriptors.
 */
#include "common/metrics/scrape_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

namespace varnu::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// One client's progress: request bytes gather in the in buffer until the blank line arrives, then
// out is sent from the offset in sent. A connection serves one request, so answering turns true
// once and does not go back.
struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  Clock::time_point since;  // when it came: the longest waiting makes room first
  std::string in;
  std::string out;
  size_t sent = 0;
  bool answering = false;
};

std::string Answer(int code, const char* reason, const std::string& body, const char* type = "text/plain") {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The answer to one request (its head: request line and headers).
std::string Respond(const std::string& head, const std::function<std::string()>& render) {
  // Run cuts the head off before the blank line, so a request without headers has no line break
  // here; find gives npos and substr takes it all.
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // For GET /metrics?x=1 HTTP/1.1, a is 3 and b is 16; the 12 characters between them then lose
  // their query and leave /metrics. A missing space leaves b at npos and gets a 400.
  const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (b == std::string::npos) return Answer(400, "Bad Request", "");
  const std::string method = line.substr(0, a);
  std::string path = line.substr(a + 1, b - a - 1);
  path = path.substr(0, path.find('?'));
  if (method != "GET" && method != "HEAD") return Answer(405, "Method Not Allowed", "");
  if (path != "/metrics") return Answer(404, "Not Found", "");
  std::string body;
  // An exception leaving the thread's function would end the process, so a std::exception from
  // render becomes a 500 answer.
  try {
    body = render();
  } catch (const std::exception& e) {
    return Answer(500, "Internal Server Error", std::string("metrics: ") + e.what() + "\n");
  }
  std::string answer = Answer(200, "OK", body, "text/plain; version=0.0.4; charset=utf-8");
  // HEAD drops the body but keeps the Content-Length a GET would have had.
  if (method == "HEAD") answer.resize(answer.size() - body.size());
  return answer;
}

// Returns a non-blocking listening socket for a numeric IPv4 or IPv6 address; host names are not
// looked up.
Result<int> Bind(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return Status::Error("not a numeric address: " + host);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error(std::string("socket: ") + std::strerror(errno));
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "::" serves IPv4 too where the system allows it.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0) {
    // Read before close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return Status::Error(why);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<ScrapeServer>> ScrapeServer::Listen(const std::string& host, int port,
                                                           std::function<std::string()> render) {
  auto listener = Bind(host, port);
  if (!listener.ok()) return listener.status();
  // Lets the destructor interrupt a poll that could otherwise sleep for about a minute.
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(*listener);
    return Status::Error(std::string("eventfd: ") + std::strerror(errno));
  }
  std::unique_ptr<ScrapeServer> s(new ScrapeServer(*listener, wake, std::move(render)));
  // Started only after construction, so Run finds its descriptors and render_ set.
  s->thread_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

ScrapeServer::ScrapeServer(int listener, int wake, std::function<std::string()> render)
    : listener_(listener), wake_(wake), render_(std::move(render)) {}

ScrapeServer::~ScrapeServer() {
  const uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  // Joined before closing, because Run uses both descriptors until it returns.
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_);
}

void ScrapeServer::Run() {
  // Erasing from a list leaves the other iterators valid, which polled_connections relies on.
  std::list<Connection> open;
  std::vector<pollfd> polled;
  std::vector<std::list<Connection>::iterator> polled_connections;
  const auto close_one = [&](std::list<Connection>::iterator it) {
    ::close(it->fd);
    return open.erase(it);
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Past their deadline: closed.
    Clock::time_point next = now + std::chrono::seconds(60);
    for (auto it = open.begin(); it != open.end();) {
      if (it->deadline <= now) {
        it = close_one(it);
        continue;
      }
      next = std::min(next, it->deadline);
      ++it;
    }
    polled.clear();
    polled_connections.clear();
    polled.push_back({wake_, POLLIN, 0});
    polled.push_back({listener_, POLLIN, 0});
    for (auto it = open.begin(); it != open.end(); ++it) {
      polled.push_back({it->fd, static_cast<short>(it->answering ? POLLOUT : POLLIN), 0});
      polled_connections.push_back(it);
    }
    // The cast rounds down, so 1 is added: 2.7 ms left becomes a wait of 3, where 2 would wake
    // before the deadline. With no connection open the wait is 60001 ms.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait));
    // After EINTR the revents are still the zeros set above, so this pass does nothing and the
    // loop polls again.
    if (ready < 0 && errno != EINTR) return;
    if (polled[0].revents != 0) {
      for (auto it = open.begin(); it != open.end();) it = close_one(it);
      return;
    }
    // Connections start at index 2, after the wake descriptor and the listener. They are handled
    // before accepting, because making room there can erase a connection that polled_connections
    // still points to.
    for (size_t k = 0; k < polled_connections.size(); ++k) {
      const short revents = polled[k + 2].revents;
      if (revents == 0) continue;
      Connection& c = *polled_connections[k];
      bool done = false;
      if (!c.answering) {
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        // 0 means the client has closed its side. EAGAIN and EINTR are no failure: the connection
        // waits for the next poll.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          done = true;
        } else if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
          // Searches everything received so far, since the blank line may be split across two
          // reads.
          const size_t head_end = c.in.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            c.out = Respond(c.in.substr(0, head_end), render_);
            c.in.clear();
            c.answering = true;
            // Counted from after the render, so a slow render does not eat into the time for
            // sending.
            c.deadline = Clock::now() + kAnswerDeadline;
          } else if (c.in.size() > kMaxRequestBytes) {
            c.out = Answer(431, "Request Header Fields Too Large", "");
            c.answering = true;
            c.deadline = Clock::now() + kAnswerDeadline;
          }
        }
      } else {
        // send may take only part of the answer, and sent marks where the next pass resumes.
        // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE, which by default ends
        // the process.
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
        done = (n < 0 && errno != EAGAIN && errno != EINTR) || c.sent == c.out.size();
      }
      if (done) close_one(polled_connections[k]);
    }
    if (polled[1].revents != 0) {
      // Every connection waiting at once: a scrape among many idle clients is not left behind.
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The listener does not block, so an empty queue ends the loop here with EAGAIN.
        if (fd < 0) break;
        if (open.size() >= kMaxConnections) {
          // Room for the newcomer: the one that has waited longest for its request goes.
          auto oldest = open.end();
          for (auto it = open.begin(); it != open.end(); ++it)
            if (!it->answering && (oldest == open.end() || it->since < oldest->since)) oldest = it;
          // Every open connection is being answered, so the newcomer is closed rather than an
          // answer cut off, and the loop goes on to the next one waiting.
          if (oldest == open.end()) {
            ::close(fd);
            continue;
          }
          close_one(oldest);
        }
        const Clock::time_point at = Clock::now();
        open.push_back(Connection{fd, at + kRequestDeadline, at, {}, {}, 0, false});
      }
    }
  }
}

}  // namespace varnu::metrics
