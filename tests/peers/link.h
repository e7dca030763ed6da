// A link between a client and a server for the tests and benchmarks: a TCP proxy on
// 127.0.0.1 and a port of its own that forwards every connection to `target_port`, doing
// to the bytes what real plant links do, switchable while it runs:
//   - a delay per direction (each byte arrives that much later: half a round trip),
//   - a bandwidth limit per direction and connection,
//   - a stall (every byte held for a while, the connections stay open and silent),
//   - a cut (every open connection closed on both sides at once),
//   - a hold of what clients send once they sent a given amount more (a request that
//     never arrives, while the connection stays open),
//   - down (a cut, and every new connection closed at once, as when the route is gone).
// One thread moves all bytes; at most kMaxHeld bytes wait per direction, after which the
// link stops reading from that side, as a full network buffer would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnu::testing {

class Link {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxHeld = 1 << 20;

  explicit Link(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::pipe2(wake_, O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~Link() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
    for (Pair& p : pairs_) Close(p);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int port() const { return port_; }

  void SetDelay(std::chrono::microseconds client_to_server, std::chrono::microseconds server_to_client) {
    std::lock_guard lock(mu_);
    delay_[kUp] = client_to_server;
    delay_[kDown] = server_to_client;
  }

  // Bytes per second in each direction of each connection; 0: no limit.
  void SetBandwidth(size_t bytes_per_second) {
    std::lock_guard lock(mu_);
    bandwidth_ = bytes_per_second;
  }
  // Holds every byte (both ways, all connections) for `how_long` from now.
  void Stall(std::chrono::milliseconds how_long) {
    {
      std::lock_guard lock(mu_);
      stall_until_ = Clock::now() + how_long;
    }
    Wake();
  }
  // Holds everything clients send (all connections) from the read that brings what they
  // sent from now to `bytes` or more, until a cut or `HoldAfter(0)`: small requests pass,
  // the next large one never reaches the server.
  void HoldAfter(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      hold_after_ = bytes;
      counted_ = 0;
      holding_ = false;
    }
    Wake();
  }
  // Closes every open connection; returns once they are closed.
  void Cut() { Command([this] { ++cuts_asked_; }); }
  // Down: what is open is cut and new connections are closed as soon as they come.
  void SetDown(bool down) {
    Command([this, down] {
      down_ = down;
      if (down) ++cuts_asked_;
    });
  }
  size_t accepted() const { return accepted_.load(); }
  size_t open() const { return open_.load(); }

 private:
  enum { kUp = 0, kDown = 1 };  // client to server, server to client
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
    size_t sent = 0;
  };
  struct Direction {
    std::deque<Chunk> chunks;
    size_t held = 0;
    bool eof = false;       // the sending side finished
    bool shut = false;      // and that was passed on
    Clock::time_point paced_until{};
  };
  struct Pair {
    int fd[2];  // the client's side, the server's side
    Direction dir[2];
    bool dead = false;
  };
  struct Settings {
    std::chrono::microseconds delay[2];
    size_t bandwidth;
    Clock::time_point stall_until;
    bool hold_up;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }
  void Wake() { (void)!::write(wake_[1], "x", 1); }
  template <typename F>
  void Command(F change) {
    std::unique_lock lock(mu_);
    change();
    const uint64_t asked = cuts_asked_;
    Wake();
    done_cv_.wait(lock, [&] { return cuts_done_ >= asked || stopping_; });
  }
  Settings Current() {
    std::lock_guard lock(mu_);
    return Settings{{delay_[kUp], delay_[kDown]}, bandwidth_, stall_until_, holding_};
  }
  void Close(Pair& p) {
    if (p.dead) return;
    ::close(p.fd[0]);
    ::close(p.fd[1]);
    p.dead = true;
    --open_;
  }
  void Accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      bool down = false;
      {
        std::lock_guard lock(mu_);
        down = down_;
      }
      const int server = down ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = Loopback(target_port_);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Pair& p = pairs_.emplace_back();
      p.fd[0] = client;
      p.fd[1] = server;
      ++open_;
    }
  }
  // When the first byte of a direction may go next (max() when nothing waits).
  static Clock::time_point NextDue(const Direction& d, int which, const Settings& s) {
    if (d.chunks.empty() || (which == kUp && s.hold_up)) return Clock::time_point::max();
    return std::max({d.chunks.front().due, d.paced_until, s.stall_until});
  }
  // Reads what side `from` has into direction `which`; false when the pair broke.
  bool Read(Pair& p, int which, Settings& s) {
    Direction& d = p.dir[which];
    char buf[65536];
    while (!d.eof && d.held < kMaxHeld) {
      const ssize_t n = ::recv(p.fd[which], buf, sizeof buf, 0);
      if (n > 0) {
        d.chunks.push_back(Chunk{Clock::now() + s.delay[which], std::string(buf, static_cast<size_t>(n))});
        d.held += static_cast<size_t>(n);
        if (which == kUp) {
          std::lock_guard lock(mu_);
          if (hold_after_ > 0 && !holding_ && (counted_ += static_cast<size_t>(n)) >= hold_after_) holding_ = true;
          s.hold_up = holding_;
        }
        continue;
      }
      if (n == 0) {
        d.eof = true;
        break;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return false;
    }
    return true;
  }
  // Writes what is due of direction `which` to the other side; false when the pair broke.
  bool Write(Pair& p, int which, const Settings& s) {
    Direction& d = p.dir[which];
    const int to = p.fd[1 - which];
    while (!d.chunks.empty()) {
      const auto now = Clock::now();
      if (NextDue(d, which, s) > now) break;
      Chunk& c = d.chunks.front();
      size_t len = c.bytes.size() - c.sent;
      // Paced in slices of ~10 ms, so that a limit shows as a steady rate.
      if (s.bandwidth > 0) len = std::min(len, std::max<size_t>(1, s.bandwidth / 100));
      const ssize_t n = ::send(to, c.bytes.data() + c.sent, len, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.sent += static_cast<size_t>(n);
      d.held -= static_cast<size_t>(n);
      if (s.bandwidth > 0)
        d.paced_until = std::max(d.paced_until, now) +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(n) / static_cast<double>(s.bandwidth)));
      if (c.sent == c.bytes.size()) d.chunks.pop_front();
    }
    if (d.eof && d.chunks.empty() && !d.shut) {
      ::shutdown(to, SHUT_WR);
      d.shut = true;
    }
    return true;
  }
  void Run() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        if (cuts_done_ < cuts_asked_) {
          for (Pair& p : pairs_) Close(p);
          hold_after_ = counted_ = 0;  // what was held went with the connections
          holding_ = false;
          cuts_done_ = cuts_asked_;
          done_cv_.notify_all();
        }
      }
      pairs_.remove_if([](const Pair& p) { return p.dead; });
      const Settings s = Current();
      const auto now = Clock::now();
      Clock::time_point next = now + std::chrono::milliseconds(100);
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (Pair& p : pairs_) {
        for (int side = 0; side < 2; ++side) {
          short events = 0;
          const Direction& in = p.dir[side];       // what this side sends
          const Direction& out = p.dir[1 - side];  // what this side is sent
          if (!in.eof && in.held < kMaxHeld) events |= POLLIN;
          const auto due = NextDue(out, 1 - side, s);
          if (due <= now) events |= POLLOUT;
          else next = std::min(next, due);
          fds.push_back({p.fd[side], events, 0});
        }
      }
      const auto wait = std::max<Clock::duration>(next - now, Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      if (::ppoll(fds.data(), fds.size(), &ts, nullptr) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) Accept();
      Settings now_set = Current();  // a change made during the wait holds for what arrived in it
      for (Pair& p : pairs_) {
        if (p.dead) continue;
        const bool ok = Read(p, kUp, now_set) && Read(p, kDown, now_set) && Write(p, kUp, now_set) &&
                        Write(p, kDown, now_set);
        const bool finished = p.dir[kUp].shut && p.dir[kDown].shut;
        if (!ok || finished) Close(p);
      }
    }
    std::lock_guard lock(mu_);
    done_cv_.notify_all();
  }

  const int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::list<Pair> pairs_;  // the link thread's alone
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> open_{0};

  std::mutex mu_;
  std::condition_variable done_cv_;
  bool stopping_ = false;
  bool down_ = false;
  uint64_t cuts_asked_ = 0;
  uint64_t cuts_done_ = 0;
  std::chrono::microseconds delay_[2]{};
  size_t bandwidth_ = 0;
  size_t hold_after_ = 0;  // 0: off
  size_t counted_ = 0;     // sent by clients since HoldAfter
  bool holding_ = false;
  Clock::time_point stall_until_{};
};

}  // namespace varnu::testing
