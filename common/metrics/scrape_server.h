// The HTTP side of a metrics endpoint: one thread answering GET /metrics with the text a
// callback renders, over non-blocking sockets and poll().
//
// A scrape must be answered however many other clients hang around: a monitoring plane an
// idle connection can starve reports a healthy daemon as down. So a connection holds no
// thread, has 2 s to send its request (8 KiB at most) and 10 s to take the answer, and when
// 512 are open the one that has waited longest for its request makes room for the new.
// IPv4 and IPv6 alike; "::" takes both where the system allows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/base/status.h"

namespace varnu::metrics {

class ScrapeServer {
 public:
  static constexpr size_t kMaxConnections = 512;
  static constexpr size_t kMaxRequestBytes = 8 << 10;
  static constexpr std::chrono::seconds kRequestDeadline{2};
  static constexpr std::chrono::seconds kAnswerDeadline{10};

  // Listens on the numeric `host` ("127.0.0.1", "::1", "0.0.0.0", "::") and `port`;
  // `render` gives the body of each scrape, on the server's thread. An error when the
  // address cannot be bound.
  static Result<std::unique_ptr<ScrapeServer>> Listen(const std::string& host, int port,
                                                      std::function<std::string()> render);
  // Stops the thread; open connections are closed.
  ~ScrapeServer();
  ScrapeServer(const ScrapeServer&) = delete;
  ScrapeServer& operator=(const ScrapeServer&) = delete;

 private:
  ScrapeServer(int listener, int wake, std::function<std::string()> render);
  void Run();

  const int listener_;
  const int wake_;  // an eventfd: written once to stop
  const std::function<std::string()> render_;
  std::thread thread_;
};

}  // namespace varnu::metrics
