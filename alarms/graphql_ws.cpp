// The only file with Boost.Beast in it (it takes long to compile): WebSocket and TLS.
#include "alarms/graphql_ws.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base/json_depth.h"
#include "common/base/quote.h"
#include "common/sys/tcp.h"

namespace varnu::alarms {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kSubprotocol[] = "graphql-transport-ws";
// Bounds what Tunnel gathers while it looks for the blank line, so a proxy that never sends one
// cannot make the answer grow without end.
constexpr size_t kMaxProxyAnswerBytes = 16 * 1024;

// Declared ahead because Connection::Run parses the proxy option with it; the definition further
// down is in the same unnamed namespace.
Result<WsUrl> ParseUrl(const std::string& url, bool proxy);

// Sends all of `data` on a non-blocking socket before `deadline`.
Status SendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error here instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Status::Error(std::strerror(errno));
    // Reached only when nothing could be sent. The cast truncates, so less than 1 ms left counts
    // as timed out; a poll that fails with -1 just leads back to send, which reports any real
    // error.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) return Status::Error("timed out");
  }
  return Status::Ok();
}

// Opens a tunnel to `target` through an HTTP proxy (CONNECT) on a connected socket.
Status Tunnel(int fd, const WsUrl& proxy, const WsUrl& target, Clock::time_point deadline) {
  // ParseUrl stores an IPv6 host without its brackets, so they are put back here: host "::1" with
  // port 443 becomes "[::1]:443".
  const std::string authority = (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
                                ":" + target.port;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.userinfo.empty()) {
    // Base64 gives 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL: 7 bytes
    // need 4 * ((7 + 2) / 3) + 1 = 13, and the resize to the returned 12 drops the NUL again.
    std::string encoded(4 * ((proxy.userinfo.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(proxy.userinfo.data()),
                                  static_cast<int>(proxy.userinfo.size()));
    encoded.resize(static_cast<size_t>(n));
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
  }
  request += "\r\n";
  if (Status st = SendAll(fd, request, deadline); !st.ok()) return st;
  // The answer, byte by byte up to its blank line, so nothing of the tunnel is read here.
  std::string answer;
  // The size test must come first: with fewer than 4 bytes, size() - 4 would wrap around and
  // compare would throw.
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    if (answer.size() >= kMaxProxyAnswerBytes) return Status::Error("the proxy's answer is too long");
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) {
      answer.push_back(c);
      continue;
    }
    // Zero is the peer's orderly close and sets no errno, so it has to be handled before errno is
    // looked at.
    if (n == 0) return Status::Error("the proxy closed the connection");
    if (errno != EAGAIN && errno != EINTR) return Status::Error(std::strerror(errno));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) return Status::Error("timed out");
  }
  const std::string status_line = answer.substr(0, answer.find("\r\n"));
  // In "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 are compared. Only 200
  // opens the tunnel; another 2xx is a refusal too.
  const size_t sp = status_line.find(' ');
  if (sp == std::string::npos || status_line.compare(sp + 1, 3, "200") != 0)
    return Status::Error("the proxy refused the tunnel: " + status_line.substr(0, 200));
  return Status::Ok();
}

// Cuts a socket whose current phase (TLS, handshake, waiting for the ack) overruns its
// deadline: Beast's synchronous calls have no timeouts of their own.
class Watchdog {
 public:
  // The thread starts inside the constructor, so thread_ must stay the last member: the mutex, the
  // condition variable and the flags are then initialised before Run uses them.
  Watchdog() : thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Holds one deadline at a time; arming again replaces the former. The notify makes Run leave its
  // wait and take up the new deadline.
  void Arm(int fd, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    deadline_ = deadline;
    cv_.notify_all();
  }
  // Needs no notify: Run wakes at the old deadline at the latest, finds fd_ negative and goes back
  // to waiting. As the shutdown happens under the same lock, none can hit the socket once this has
  // returned.
  void Disarm() {
    std::lock_guard lock(mu_);
    fd_ = -1;
  }
  // Stays true once set, since neither Arm nor Disarm clears it. Each Connection has its own
  // Watchdog, so a new attempt starts with false.
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (fd_ < 0) {
        cv_.wait(lock);
        continue;
      }
      // Both conditions are checked again after the timeout, because Arm or Disarm may have run
      // before the lock was retaken. The socket is shut down, not closed: that wakes the blocked
      // call while the descriptor still belongs to its stream.
      if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && fd_ >= 0 && Clock::now() >= deadline_) {
        ::shutdown(fd_, SHUT_RDWR);
        // Set under the same lock as the shutdown, so the caller whose call failed because of it
        // is sure to find fired() true.
        fired_ = true;
        fd_ = -1;
      }
    }
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  Clock::time_point deadline_;
  bool stop_ = false, fired_ = false;
  std::thread thread_;
};

// Makes a random UUID, used as the subscription's id. The masks fix the first digit of the third
// group to 4 and the top bits of the fourth to 10, so that group starts with 8, 9, a or b. 36
// characters and the NUL fill the 37 bytes.
std::string NewUuid() {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  uint64_t hi = rng(), lo = rng();
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;         // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 10
  char out[37];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return out;
}

// How one connection ended.
struct Outcome {
  // Decides what RunSubscription does next: kCompleted and kFatal end it, with success or an
  // error; kDisconnected and kConnectFailed lead to another attempt, but only the latter counts
  // against the retry window.
  enum Kind { kCompleted, kFatal, kDisconnected, kConnectFailed } kind;
  std::string why;
};

// The figures add up to 60 s of silence and then 6 unanswered probes 10 s apart: 60 + 6 * 10 = 120
// s until a blocked read fails.
void KeepAlive(int fd) {
  // No pings of our own: a peer that vanished is noticed by TCP keep-alive (~2 minutes).
  const int on = 1, idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// One attempt, from dialling to the end of the subscription; RunSubscription makes a new one for
// each try. It keeps references to the address, options and callbacks, which must outlive it.
// Everything, callbacks included, runs on the caller's thread; the watchdog's thread only cuts the
// socket.
class Connection {
 public:
  Connection(const WsUrl& url, const SubscriptionOptions& options, const SubscriptionEvents& events)
      : url_(url), options_(options), events_(events) {}

  Outcome Run() {
    std::optional<WsUrl> proxy;
    // Three cases: no proxy option means the environment decides, an empty one forces a direct
    // connection, and any other text is parsed as the proxy. A bad proxy address is fatal, as
    // another attempt would read the same text.
    if (options_.proxy) {
      if (!options_.proxy->empty()) {
        auto p = ParseUrl(*options_.proxy, true);
        if (!p.ok()) return {Outcome::kFatal, "proxy: " + p.status().message()};
        proxy = *p;
      }
    } else {
      auto p = ProxyFromEnvironment(url_);
      if (!p.ok()) return {Outcome::kFatal, "proxy: " + p.status().message()};
      proxy = *p;
    }
    // Taken before dialling, so dialling and the tunnel share it: with a timeout of 10 s and 4 s
    // spent dialling, the tunnel has 6 s left. The TLS and WebSocket handshakes get a fresh
    // timeout each.
    const auto deadline = Clock::now() + options_.connect_timeout;
    auto fd = proxy ? sys::DialTcp(proxy->host, proxy->port, options_.connect_timeout)
                    : sys::DialTcp(url_.host, url_.port, options_.connect_timeout);
    if (!fd.ok()) return {Outcome::kConnectFailed, fd.status().message()};
    if (proxy) {
      // Until the asio socket takes over the descriptor below, each early return has to close it
      // by hand.
      if (Status st = Tunnel(*fd, *proxy, url_, deadline); !st.ok()) {
        ::close(*fd);
        return {Outcome::kConnectFailed, "proxy " + proxy->host + ":" + proxy->port + ": " + st.message()};
      }
    }
    // Tunnel uses poll with a deadline; the synchronous calls from here on are to block instead,
    // and the watchdog bounds those phases that have a time limit.
    const int flags = ::fcntl(*fd, F_GETFL);
    ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
    KeepAlive(*fd);
    // assign() must be told the address family. It is read from the connected socket itself,
    // because through a proxy it is that of the proxy's address, not the target's.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len);
    // Never run: only synchronous operations are used. It is declared first so that it outlives
    // the socket and the stream.
    net::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
    if (ec) {
      ::close(*fd);
      return {Outcome::kConnectFailed, ec.message()};
    }
    // The socket owns the descriptor now; this copy only serves the watchdog. Each way out must
    // disarm before the stream closes it, or a late shutdown could hit a number the system has
    // given to another file.
    fd_ = *fd;
    if (!url_.tls) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      return Converse(ws);
    }
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();  // the system's authorities; SSL_CERT_FILE / SSL_CERT_DIR when set
    ctx.set_verify_mode(ssl::verify_peer);
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), ctx);
    // Both names are those of the target, even through a proxy: the first lets the server pick its
    // certificate, the second checks that the certificate is for that host. They only take effect
    // if set before the handshake.
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url_.host.c_str());
    ws.next_layer().set_verify_callback(ssl::host_name_verification(url_.host));
    watchdog_.Arm(fd_, Clock::now() + options_.connect_timeout);
    ws.next_layer().handshake(ssl::stream_base::client, ec);
    watchdog_.Disarm();
    if (ec) return {Outcome::kConnectFailed, "TLS: " + Describe(ec)};
    return Converse(ws);
  }

 private:
  // After a cut by the watchdog the error code only shows a broken connection, so the timeout is
  // named in its place.
  std::string Describe(const boost::system::error_code& ec) const {
    if (watchdog_.fired()) return "timed out after " + std::to_string(options_.connect_timeout.count()) + "ms";
    return ec.message();
  }

  // Holds the whole conversation on a plain or TLS stream: upgrade, connection_init, wait for the
  // ack, subscribe, then messages until the subscription or the connection ends.
  template <class Ws>
  Outcome Converse(Ws& ws) {
    boost::system::error_code ec;
    const std::string bearer = "Bearer " + options_.token;
    // The decorator runs inside ws.handshake and refers to `bearer` by reference, so it must be
    // set before that call and `bearer` must live until then.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, kSubprotocol);
      req.set(http::field::authorization, bearer);
      req.set(http::field::content_type, "application/json");
      req.set(http::field::user_agent, "varnu-alarms");
    }));
    // A longer message makes the read fail with message_too_big, which Ended logs.
    ws.read_message_max(options_.max_message_bytes);
    websocket::response_type response;
    // The Host header leaves out the scheme's usual port: wss on 443 sends just the host, wss on
    // 8443 sends "host:8443".
    const bool default_port = url_.port == (url_.tls ? "443" : "80");
    // Stays armed through the handshake, connection_init and the wait for the ack: the three share
    // one connect_timeout.
    watchdog_.Arm(fd_, Clock::now() + options_.connect_timeout);
    ws.handshake(response, default_port ? url_.host : url_.host + ":" + url_.port, url_.target, ec);
    if (ec) {
      watchdog_.Disarm();
      return {Outcome::kConnectFailed, "handshake: " + Describe(ec)};
    }
    // An answer without this header reads as empty and so counts as a mismatch as well.
    if (response[http::field::sec_websocket_protocol] != kSubprotocol) {
      watchdog_.Disarm();
      return {Outcome::kFatal, "the server does not speak " + std::string(kSubprotocol)};
    }
    ws.text(true);
    const json init = {{"type", "connection_init"}, {"payload", {{"Authorization", bearer}}}};
    ws.write(net::buffer(init.dump()), ec);
    if (ec) {
      watchdog_.Disarm();
      return {Outcome::kConnectFailed, "connection_init: " + Describe(ec)};
    }
    // Comes before the ack, so it does not yet mean that the server accepted the token. A
    // kDisconnected outcome arises only after this point, so on_disconnected is never called for
    // an attempt that did not get here.
    if (events_.on_connected) events_.on_connected();

    // Until the ack, under the watchdog; then the subscription, with no deadline.
    bool acknowledged = false;
    const std::string id = NewUuid();
    beast::flat_buffer buffer;
    for (;;) {
      // read() appends to the buffer; without the clear, each text would still begin with the
      // messages before it.
      buffer.clear();
      ws.read(buffer, ec);
      if (ec) {
        watchdog_.Disarm();
        return Ended(ws, ec);
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      // Bounded before parsing: the payload is dumped again for its handler, recursively.
      if (JsonDepth(text) > kMaxJsonDepth) {
        Log(WsLogLevel::kError, "message from the server nested deeper than " + std::to_string(kMaxJsonDepth) +
                                    " levels, ignored (" + std::to_string(text.size()) + " bytes)");
        continue;
      }
      const json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
      // The order matters: indexing a const json object with a key it lacks is undefined, so
      // contains() has to come before ["type"].
      if (message.is_discarded() || !message.is_object() || !message.contains("type") || !message["type"].is_string()) {
        Log(WsLogLevel::kError, "invalid message from the server, ignored (" + std::to_string(text.size()) + " bytes)");
        continue;
      }
      const std::string type = message["type"].get<std::string>();
      // A "next", "error" or "complete" with another id, or none, is not ours and falls through to
      // the warning at the end.
      const bool ours = message.contains("id") && message["id"] == id;
      if (type == "ping") {
        ws.write(net::buffer(json{{"type", "pong"}}.dump()), ec);
      } else if (type == "pong") {
      } else if (type == "connection_ack") {
        // A repeated ack is skipped, or the same subscription would be sent twice.
        if (acknowledged) continue;
        acknowledged = true;
        // From here reads have no deadline, since a subscription may be silent for long; a
        // vanished peer is left to TCP keep-alive.
        watchdog_.Disarm();
        const json subscribe = {{"id", id}, {"type", "subscribe"}, {"payload", {{"query", options_.query}}}};
        ws.write(net::buffer(subscribe.dump()), ec);
      } else if (type == "next" && ours) {
        // The handler gets the payload as JSON text, "null" when there is none. It runs on this
        // thread, so while it works no message is read and no ping is answered.
        if (events_.on_next) events_.on_next(message.contains("payload") ? message["payload"].dump() : "null");
      } else if (type == "error" && ours) {
        if (events_.on_error) events_.on_error(message.contains("payload") ? message["payload"].dump() : "null");
        Close(ws);
        return {Outcome::kFatal, "the server ended the subscription with an error"};
      } else if (type == "complete" && ours) {
        Close(ws);
        return {Outcome::kCompleted, ""};
      } else {
        Log(WsLogLevel::kWarning, "unexpected message of type " + type.substr(0, 64) + ", ignored");
      }
      // Catches a failed pong or subscribe write; in the other branches ec is still clear from the
      // successful read.
      if (ec) {
        watchdog_.Disarm();
        return Ended(ws, ec);
      }
    }
  }

  // Sorts the end of a connection into refusal or loss by the close code: 4401 gives kFatal and no
  // new attempt, 1001 gives kDisconnected and a reconnect.
  template <class Ws>
  Outcome Ended(Ws& ws, const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = ws.reason();
      const std::string why = "closed by the server: " + std::to_string(reason.code) + " " + std::string(reason.reason.data(), reason.reason.size());
      // 4400-4499: the protocol's own refusals (bad request, unauthorised, forbidden, ...).
      if (reason.code >= 4400 && reason.code <= 4499) return {Outcome::kFatal, why};
      return {Outcome::kDisconnected, why};
    }
    // Logged here but still returned as kDisconnected, so an oversized message leads to a new
    // connection and a new subscription.
    if (ec == websocket::error::message_too_big)
      Log(WsLogLevel::kError, "a message above " + std::to_string(options_.max_message_bytes) + " bytes was refused");
    return {Outcome::kDisconnected, Describe(ec)};
  }

  // Sends the close frame and waits for the peer's, for 2 s at most. The error is dropped because
  // the outcome is already decided by then.
  template <class Ws>
  void Close(Ws& ws) {
    boost::system::error_code ec;
    watchdog_.Arm(fd_, Clock::now() + std::chrono::seconds(2));
    ws.close(websocket::close_code::normal, ec);
    watchdog_.Disarm();
  }

  void Log(WsLogLevel level, std::string text) const {
    if (events_.on_log) events_.on_log(level, std::move(text));
  }

  const WsUrl& url_;
  const SubscriptionOptions& options_;
  const SubscriptionEvents& events_;
  Watchdog watchdog_;
  int fd_ = -1;
};

}  // namespace

namespace {

Result<WsUrl> ParseUrl(const std::string& url, bool proxy) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return Status::Error("malformed address " + RedactUrl(url));
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  WsUrl out;
  if (proxy && scheme != "http") return Status::Error("only http proxies are supported, not " + scheme);
  if (scheme == "ws" || scheme == "http") out.tls = false;
  else if (scheme == "wss" || scheme == "https") out.tls = true;
  else return Status::Error("unsupported scheme \"" + scheme + "\" in " + RedactUrl(url));
  const std::string rest = url.substr(sep + 3);
  const size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (out.target[0] != '/') out.target = "/" + out.target;
  // A fragment is not part of an HTTP request target, so it is cut off.
  if (const size_t hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  // Split at the last '@', so that one inside the password stays there: "u:p@q@host" gives "u:p@q"
  // and "host".
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    if (!proxy) return Status::Error("user information in the address is not supported");
    out.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  out.port = out.tls ? "443" : "80";
  // The colons inside an IPv6 address must not be taken for the port's: "[::1]:9000" gives host
  // "::1", without brackets, and port "9000".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return Status::Error("malformed address " + RedactUrl(url));
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Status::Error("malformed address " + RedactUrl(url));
      out.port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  if (out.host.empty()) return Status::Error("no host in " + RedactUrl(url));
  // The digit and length tests come before stoi, which therefore cannot throw; "99999" passes them
  // and is refused by the comparison.
  if (out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos || out.port.size() > 5 ||
      std::stoi(out.port) > 65535)
    return Status::Error("invalid port in " + RedactUrl(url));
  return out;
}

}  // namespace

Result<WsUrl> ParseWsUrl(const std::string& url) { return ParseUrl(url, false); }

// An empty optional means a direct connection; an error comes only from a proxy address that
// cannot be parsed.
Result<std::optional<WsUrl>> ProxyFromEnvironment(const WsUrl& target) {
  // The upper-case name wins; a variable that is set but empty counts as unset.
  const auto env = [](const char* upper, const char* lower) {
    const char* v = std::getenv(upper);
    if (v == nullptr || *v == 0) v = std::getenv(lower);
    return std::string(v ? v : "");
  };
  std::string host = target.host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  boost::system::error_code ec;
  // Parses literal addresses only and resolves no name: for a host name `ec` is set, and only the
  // "localhost" comparison can match.
  const auto ip = net::ip::make_address(host, ec);
  if (host == "localhost" || (!ec && ip.is_loopback())) return std::optional<WsUrl>();
  const std::string proxy = target.tls ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::optional<WsUrl>();
  const std::string no_proxy = env("NO_PROXY", "no_proxy");
  size_t start = 0;
  // `<=` lets an empty entry at the end still be visited; it is skipped below. For "a,b" start
  // goes 0, 2, 4 and the loop ends, as 4 is beyond the size of 3.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = no_proxy.substr(start, comma - start);
    start = comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (entry.empty()) continue;
    if (entry == "*") return std::optional<WsUrl>();
    // An entry has a port only if it holds a single colon and no bracket; "::1" is thus compared
    // whole. "example.org:8443" exempts the host on that port alone.
    if (const size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                               entry.find(':') == colon) {
      if (entry.substr(colon + 1) != target.port) continue;
      entry.resize(colon);
    }
    // With or without the leading dot an entry means the same: "example.org" covers itself and
    // "api.example.org", but not "myexample.org", because the suffix is compared with its dot.
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return std::optional<WsUrl>();
  }
  auto url = ParseUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy, true);
  if (!url.ok()) return url.status();
  return std::optional<WsUrl>(*url);
}

// Blocks its caller until the server completes the subscription (Ok), refuses it, or no connection
// succeeds for retry_window. An address that cannot be parsed is returned before any attempt.
Status RunSubscription(const SubscriptionOptions& options, const SubscriptionEvents& events) {
  auto url = ParseWsUrl(options.url);
  if (!url.ok()) return url.status();
  bool failing = false;
  // Meaningful only while `failing` is true: the end of the first failed attempt in the current
  // run of failures.
  Clock::time_point failing_since;
  for (;;) {
    // The Connection is a temporary, so its watchdog thread has been joined before the outcome is
    // looked at or the next attempt begins.
    Outcome outcome = Connection(*url, options, events).Run();
    switch (outcome.kind) {
      case Outcome::kCompleted:
        return Status::Ok();
      case Outcome::kFatal:
        return Status::Error(outcome.why);
      case Outcome::kDisconnected:
        if (events.on_disconnected) events.on_disconnected();
        if (events.on_log) events.on_log(WsLogLevel::kInfo, "connection lost (" + outcome.why + "), reconnecting");
        // This attempt did connect, so the next failure starts a new retry window.
        failing = false;
        break;
      case Outcome::kConnectFailed: {
        const auto now = Clock::now();
        if (!failing) {
          failing = true;
          failing_since = now;
        }
        // The window is measured between failed attempts: with 60 s, a first failure at second 5
        // means giving up at the first failure from second 65 on. A window of 0 gives up at once.
        if (now - failing_since >= options.retry_window)
          return Status::Error("giving up after " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.retry_window).count()) +
                               "s without a connection: " + outcome.why);
        if (events.on_log)
          events.on_log(WsLogLevel::kInfo, "connection failed (" + outcome.why + "), retrying in " +
                                               std::to_string(options.retry_interval.count()) + "ms");
        break;
      }
    }
    // Also applies after a lost connection, so a server that accepts and drops at once is not
    // called again without a pause.
    std::this_thread::sleep_for(options.retry_interval);
  }
}

}  // namespace varnu::alarms
