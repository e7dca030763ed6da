// A small HTTP server of the tests' own, on 127.0.0.1 and a free port, that records every
// request it gets and answers with a fixed status.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnu::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

struct RecordedAnswer {
  int status = 200;
  std::string body = "{}";
};

class HttpRecorder {
 public:
  using Responder = std::function<RecordedAnswer(const RecordedRequest&)>;

  // `delay`: how long each answer waits (a portal that is slow or hangs).
  explicit HttpRecorder(int status = 200, std::chrono::milliseconds delay = {})
      : HttpRecorder([status](const RecordedRequest&) { return RecordedAnswer{status, "{}"}; }, delay) {}
  // Answers each request with what `respond` makes of it.
  explicit HttpRecorder(Responder respond, std::chrono::milliseconds delay = {})
      : respond_(std::move(respond)), delay_(delay) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      const RecordedRequest recorded{req.method, req.path, req.headers, req.body};
      {
        std::lock_guard lock(mu_);
        requests_.push_back(recorded);
      }
      cv_.notify_all();
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      const RecordedAnswer answer = respond_(recorded);
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    };
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and leave the thread blocked.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpRecorder() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until at least n requests arrived; returns a copy of what arrived.
  std::vector<RecordedRequest> WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Responder respond_;
  std::chrono::milliseconds delay_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace varnu::testing
