// The link peer does to bytes what it is told and nothing else: an echo server behind it
// shows each effect from the client's side.
#include "tests/peers/link.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace varnu::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Echoes every connection's bytes back until it closes.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        workers_.emplace_back([c] {
          char buf[65536];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
            if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;  // the accept thread's alone until it ended
};

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `bytes` (from a thread of its own, so that a large echo cannot block both ways)
// and reads back as many; what came back, short if the connection ended first.
std::string RoundTrip(int fd, const std::string& bytes) {
  std::thread sender([&] { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
  std::string back;
  char buf[65536];
  while (back.size() < bytes.size()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    back.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  return back;
}

// Whether anything arrives within `within`: 1 bytes, 0 the connection ended, -1 silence.
int Arrives(int fd, milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) == 0) return -1;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) > 0 ? 1 : 0;
}

class LinkTest : public ::testing::Test {
 protected:
  EchoServer echo;
  Link link{echo.port()};
};

TEST_F(LinkTest, CarriesBytesIntactBothWaysOnManyConnections) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(Dial(link.port()));
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(RoundTrip(fd, big), big);
  }
  EXPECT_EQ(link.accepted(), 3u);
  for (int fd : fds) ::close(fd);
}

TEST_F(LinkTest, DelayAndBandwidthSlowARoundTripByAtLeastTheirShare) {
  const int fd = Dial(link.port());
  ASSERT_GE(fd, 0);
  link.SetDelay(milliseconds(40), milliseconds(60));
  auto start = Clock::now();
  EXPECT_EQ(RoundTrip(fd, "ping"), "ping");
  EXPECT_GE(Clock::now() - start, milliseconds(100));

  link.SetDelay({}, {});
  link.SetBandwidth(200'000);  // 100 kB take 0.5 s each way; the echo overlaps the two
  const std::string block(100'000, 'b');
  start = Clock::now();
  EXPECT_EQ(RoundTrip(fd, block), block);
  EXPECT_GE(Clock::now() - start, milliseconds(450));
  ::close(fd);
}

TEST_F(LinkTest, AStallHoldsEveryByteThenDeliversThemAll) {
  const int fd = Dial(link.port());
  ASSERT_GE(fd, 0);
  link.Stall(milliseconds(800));
  ASSERT_EQ(::send(fd, "held", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(Arrives(fd, milliseconds(400)), -1);  // silence, not an end
  char buf[4];
  ASSERT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "held");
  ::close(fd);
}

TEST_F(LinkTest, ACutEndsOpenConnectionsAndDownRefusesNewOnesUntilUp) {
  const int open = Dial(link.port());
  ASSERT_GE(open, 0);
  ASSERT_EQ(RoundTrip(open, "x"), "x");
  link.Cut();
  EXPECT_EQ(Arrives(open, milliseconds(5000)), 0);
  ::close(open);
  EXPECT_EQ(link.open(), 0u);

  link.SetDown(true);
  const int refused = Dial(link.port());  // the handshake is the kernel's: it ends at once after
  ASSERT_GE(refused, 0);
  EXPECT_EQ(Arrives(refused, milliseconds(5000)), 0);
  ::close(refused);

  link.SetDown(false);
  const int again = Dial(link.port());
  ASSERT_GE(again, 0);
  EXPECT_EQ(RoundTrip(again, "back"), "back");
  ::close(again);
}

// A request that never arrives: small ones pass, the one that brings what was sent to the
// amount is held with all after it, the connection open and silent; a cut ends that.
TEST_F(LinkTest, AHoldKeepsTheRequestThatReachesItsAmountFromTheServer) {
  const int fd = Dial(link.port());
  ASSERT_GE(fd, 0);
  link.HoldAfter(100);
  EXPECT_EQ(RoundTrip(fd, "small"), "small");
  const std::string large(200, 'L');
  ASSERT_EQ(::send(fd, large.data(), large.size(), MSG_NOSIGNAL), static_cast<ssize_t>(large.size()));
  EXPECT_EQ(Arrives(fd, milliseconds(500)), -1);  // no echo: the server never had it
  EXPECT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(Arrives(fd, milliseconds(300)), -1);
  link.Cut();
  EXPECT_EQ(Arrives(fd, milliseconds(5000)), 0);
  ::close(fd);
  const int again = Dial(link.port());
  ASSERT_GE(again, 0);
  EXPECT_EQ(RoundTrip(again, large), large);  // the cut ended the hold
  ::close(again);
}

}  // namespace
}  // namespace varnu::testing
