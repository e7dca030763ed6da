/*
 * Fetches the metrics text of many targets at once, with plain sockets. ScrapeAll gives each
 * target a thread, which runs FetchMetrics and parses what it returns; a target that fails in any
 * way leaves an empty slot at its own index. Within a fetch, the waits to connect, send and
 * receive share one point in time, so a server that trickles its answer cannot stretch them.
 */
#include "status/scrape.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace varnu::status {
namespace {

using Clock = std::chrono::steady_clock;

// Host and port of "host:port" or "[v6]:port".
bool SplitAddress(const std::string& address, std::string* host, std::string* port) {
  // The last colon, since an IPv6 host has colons of its own: "[::1]:9100" splits into "[::1]" and
  // "9100".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  // getaddrinfo takes the address without its brackets.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return !host->empty();
}

// Milliseconds left until `until`, at least 0.
int Left(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  // Never negative, because poll would take that as waiting without limit.
  return left > 0 ? static_cast<int>(left) : 0;
}

// True also when the socket has failed or hung up, as poll reports that too; the caller's next
// socket call tells which. A signal restarts the wait with only the time that remains.
bool WaitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, Left(until));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Closes the descriptor on every way out of a fetch. Not copyable, since two owners would close it
// twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> FetchMetrics(const std::string& address, std::chrono::milliseconds deadline,
                                        size_t max_bytes) {
  const Clock::time_point until = Clock::now() + deadline;
  std::string host, port;
  if (!SplitAddress(address, &host, &port)) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  // Non-blocking, so that connect returns at once and the waiting is done in WaitFor, under the
  // deadline.
  Socket s(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int connected = s.fd() < 0 ? -1 : ::connect(s.fd(), found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (s.fd() < 0 || (connected != 0 && errno != EINPROGRESS)) return std::nullopt;
  if (connected != 0) {
    if (!WaitFor(s.fd(), POLLOUT, until)) return std::nullopt;
    int error = 0;
    socklen_t len = sizeof error;
    // Writable means only that the attempt has ended; SO_ERROR says whether it succeeded.
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return std::nullopt;
  }
  // HTTP/1.0: the answer ends when the connection does, whatever the server's framing.
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: " + address + "\r\nAccept: text/plain\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    if (!WaitFor(s.fd(), POLLOUT, until)) return std::nullopt;
    // Without MSG_NOSIGNAL a peer that has closed would end the process with SIGPIPE.
    const ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string answer;
  constexpr size_t kHeaderRoom = 64 << 10;
  char buf[16384];
  for (;;) {
    if (!WaitFor(s.fd(), POLLIN, until)) return std::nullopt;
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    answer.append(buf, static_cast<size_t>(n));
    // Checked as the answer grows, so memory stays bounded; the headers get 64 KiB on top of the
    // body's limit.
    if (answer.size() > max_bytes + kHeaderRoom) return std::nullopt;
  }
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  // "HTTP/1.x 200 ..."
  const size_t space = answer.find(' ');
  if (space == std::string::npos || space > end || answer.compare(space + 1, 3, "200") != 0) return std::nullopt;
  std::string body = answer.substr(end + 4);
  // Short headers leave part of their room to the body, so its own size is checked again.
  if (body.size() > max_bytes) return std::nullopt;
  return body;
}

std::vector<std::optional<Scrape>> ScrapeAll(const std::vector<Target>& targets, std::chrono::milliseconds deadline,
                                             size_t max_bytes) {
  // Sized before any thread starts: each writes only its own element, so no lock is needed.
  std::vector<std::optional<Scrape>> out(targets.size());
  std::vector<std::thread> scrapes;
  scrapes.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i)
    scrapes.emplace_back([&, i] {
      // Nothing may escape a thread: a target that cannot be scraped is down.
      try {
        if (auto body = FetchMetrics(targets[i].address, deadline, max_bytes)) out[i] = ParseExposition(*body);
      } catch (...) {
        out[i].reset();
      }
    });
  // The threads hold references to this function's locals and arguments, so all must end before it
  // returns.
  for (std::thread& t : scrapes) t.join();
  return out;
}

}  // namespace varnu::status
