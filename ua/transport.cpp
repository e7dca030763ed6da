/*
 * Frames UA-TCP chunks over a TCP socket. ParseEndpointUrl yields the host and port that
 * ConnectTcp takes, and the stream it returns goes under a Transport. Hello has to run first,
 * because it settles the limits_ that ReadChunk holds incoming sizes against. A read takes the
 * fixed header, checks the size in it and then takes exactly the rest. A failed read or write can
 * stop in the middle of a chunk, after which the next bytes no longer start at a header.
 */
#include "ua/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>

#include "common/base/quote.h"
#include "common/sys/tcp.h"
#include "ua/binary.h"

namespace varnu::ua {
namespace {

// Three bytes of type, one of kind, four of size.
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kMinBufferSize = 8192;

// Owns the descriptor. Bytes received beyond what a read asked for stay in buffer_ for the next
// one, so the socket must not be read around this object.
class TcpStream final : public Stream {
 public:
  TcpStream(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_ms_(timeout.count()) {}
  ~TcpStream() override { Close(); }

  // send may take only part of the bytes, so the loop drops what went out and goes on with the
  // rest. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
  // which would by default end the process.
  Status WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Writes share the timeout set by SetReadTimeout. It limits each wait for room, not the
        // whole write.
        if (!Wait(POLLOUT)) return Status::Error("write: BadTimeout");
        continue;
      }
      if (n <= 0) return Status::Error(std::string("write: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
  }

  Status ReadExactly(size_t n, std::string& out) override {
    // Served from a buffer that each recv fills as far as the socket allows: a chunk
    // header and body, or several chunks, cost one system call instead of one each.
    out.clear();
    // A chunk's body arrives in several receives as often as not: room for all of it at
    // once, not a copy each time it grows (n is at most the receive buffer we announced).
    out.reserve(n);
    while (out.size() < n) {
      // Refills only once everything buffered is consumed, so no unread byte is overwritten. If
      // one recv brings 108 bytes, an 8-byte header read leaves 100, and a following read of 100
      // needs no system call.
      if (buffered_ == consumed_) {
        consumed_ = buffered_ = 0;
        const ssize_t r = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (!Wait(POLLIN)) return Status::Error("read: BadTimeout");
          continue;
        }
        // A close by the peer fails the read even when part of the n bytes has already arrived.
        if (r == 0) return Status::Error("connection closed: EOF");
        if (r < 0) return Status::Error(std::string("read: ") + std::strerror(errno) + ": EOF");
        buffered_ = static_cast<size_t>(r);
      }
      const size_t take = std::min(n - out.size(), buffered_ - consumed_);
      out.append(buffer_.data() + consumed_, take);
      consumed_ += take;
    }
    return Status::Ok();
  }

  void SetReadTimeout(std::chrono::milliseconds timeout) override { timeout_ms_ = timeout.count(); }
  // Leaves the descriptor open, so its number cannot be reused while another thread is still
  // blocked on it; Close gives it back.
  void Shutdown() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // A timeout of zero or less waits without limit. Socket errors and hang-ups also count as ready,
  // so the send or recv that follows reports the actual cause. After an interrupting signal the
  // wait starts over with the full timeout.
  bool Wait(short events) {
    pollfd p{fd_, events, 0};
    for (;;) {
      const int64_t ms = timeout_ms_.load();
      const int r = ::poll(&p, 1, ms > 0 ? static_cast<int>(ms) : -1);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
  int fd_;
  std::atomic<int64_t> timeout_ms_;
  std::array<char, 64 * 1024> buffer_{};
  size_t buffered_ = 0, consumed_ = 0;
};

}  // namespace

Result<EndpointAddress> ParseEndpointUrl(const std::string& url) {
  constexpr std::string_view kScheme = "opc.tcp://";
  // Error texts reach logs and reports: never with a password an address may hold.
  const std::string shown = RedactUrl(url);
  if (url.rfind(kScheme, 0) != 0) return Status::Error("endpoint URL " + shown + " does not start with opc.tcp://");
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);  // user info
  EndpointAddress a;
  std::string_view host = rest, port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Status::Error("endpoint URL " + shown + ": missing ']'");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return Status::Error("endpoint URL " + shown + " has no host");
  a.host = std::string(host);
  if (!port.empty()) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The ptr check rejects trailing characters, as in "48x"; ec catches text without digits and
    // numbers too large for unsigned. Without a port the default of EndpointAddress stays.
    if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535)
      return Status::Error("endpoint URL " + shown + " has a bad port");
    a.port = static_cast<uint16_t>(p);
  }
  return a;
}

Result<std::unique_ptr<Stream>> ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  auto fd = sys::DialTcp(host, std::to_string(port), timeout);
  if (!fd.ok()) return fd.status();
  // Without this, small chunks could be held back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<Stream>(std::make_unique<TcpStream>(*fd, timeout));
}

// The size field counts the header too: a body of 100 bytes is announced as 108. Nothing is split
// here, so one call makes one chunk.
Status Transport::SendChunk(std::string_view type, char kind, std::string_view body) {
  std::string chunk;
  chunk.reserve(kHeaderSize + body.size());
  chunk.append(type);
  chunk.push_back(kind);
  Encoder(chunk).UInt32(static_cast<uint32_t>(kHeaderSize + body.size()));
  chunk.append(body);
  return stream_->WriteAll(chunk);
}

Result<Chunk> Transport::ReadChunk() {
  std::string header;
  if (Status s = stream_->ReadExactly(kHeaderSize, header); !s.ok()) return s;
  Chunk c;
  c.type = header.substr(0, 3);
  c.kind = header[3];
  Decoder d(std::string_view(header).substr(4));
  uint32_t size = 0;
  d.UInt32(size);
  // A smaller size would wrap around in the subtraction below and ask for almost 4 GB.
  if (size < kHeaderSize) return Status::Error("BadTcpMessageTooLarge: a chunk of " + std::to_string(size) + " bytes");
  // The server may not send chunks larger than the buffer we announced.
  const uint32_t limit = std::max(limits_.receive_buffer_size, kMinBufferSize);
  if (size > limit) return Status::Error("BadTcpMessageTooLarge: a chunk of " + std::to_string(size) + " bytes");
  if (Status s = stream_->ReadExactly(size - kHeaderSize, c.body); !s.ok()) return s;
  // Turned into a failed Status here, so callers of ReadChunk do not meet "ERR" as a chunk type.
  if (c.type == "ERR") {
    Decoder e(c.body);
    uint32_t code = 0;
    std::string reason;
    e.UInt32(code);
    e.Text(reason);
    return Status::Error("server error " + StatusCode(code).ToString() + (reason.empty() ? "" : ": " + reason));
  }
  return c;
}

Status Transport::Hello(const std::string& endpoint_url, const TransportLimits& wanted) {
  std::string body;
  Encoder e(body);
  e.UInt32(0);  // protocol version
  e.UInt32(wanted.receive_buffer_size);
  e.UInt32(wanted.send_buffer_size);
  e.UInt32(wanted.max_message_size);
  e.UInt32(wanted.max_chunk_count);
  e.Text(endpoint_url);
  // Set before the reply is read, because ReadChunk already checks the Acknowledge against the
  // receive size.
  limits_ = wanted;
  if (Status s = SendChunk("HEL", 'F', body); !s.ok()) return s;
  auto ack = ReadChunk();
  if (!ack.ok()) return ack.status();
  if (ack->type != "ACK") return Status::Error("BadTcpMessageTypeInvalid: expected ACK, got " + ack->type);
  Decoder d(ack->body);
  uint32_t version = 0, server_receive = 0, server_send = 0, max_message = 0, max_chunks = 0;
  if (!d.UInt32(version) || !d.UInt32(server_receive) || !d.UInt32(server_send) || !d.UInt32(max_message) ||
      !d.UInt32(max_chunks))
    return d.status();
  if (server_receive < kMinBufferSize || server_send < kMinBufferSize)
    return Status::Error("BadTcpInternalError: the server's buffers are below 8192 bytes");
  // We send chunks no larger than the server receives; it sends no larger than we do.
  limits_.send_buffer_size = std::min(wanted.send_buffer_size, server_receive);
  // With 65535 wanted and a server that sends at most 8192, later chunks above 8192 are refused.
  limits_.receive_buffer_size = std::min(wanted.receive_buffer_size, server_send);
  limits_.max_message_size = max_message;  // what the server accepts from us (0: no limit)
  limits_.max_chunk_count = max_chunks;
  return Status::Ok();
}

}  // namespace varnu::ua
