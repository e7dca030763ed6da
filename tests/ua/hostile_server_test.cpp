// The secure channel against a server that sends chunks nobody asked for, through the
// stream seam: a scripted server in the same process answers Hello and OpenSecureChannel
// (None) like a real one, then sends whatever the test tells it to.
#include <gmock/gmock.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "ua/binary.h"
#include "ua/messages.h"
#include "ua/secure_channel.h"

namespace varnu::ua {
namespace {

using ::testing::HasSubstr;

constexpr uint32_t kChannelId = 7;
constexpr uint32_t kTokenId = 1;

std::string WithHeader(std::string_view type, char kind, const std::string& body) {
  std::string out(type);
  out.push_back(kind);
  Encoder e(out);
  e.UInt32(static_cast<uint32_t>(8 + body.size()));
  out += body;
  return out;
}

class ScriptedServer final : public Stream {
 public:
  // Called with each request id the client sends a MSG for (on the client's thread).
  std::function<void(uint32_t)> on_request;

  // A symmetric chunk of the response to `request_id`.
  void SendMessageChunk(uint32_t request_id, char kind, const std::string& body) {
    std::string plain;
    Encoder e(plain);
    e.UInt32(kChannelId);
    e.UInt32(kTokenId);
    std::lock_guard lock(mu_);
    e.UInt32(++sequence_);
    e.UInt32(request_id);
    plain += body;
    outbox_ += WithHeader("MSG", kind, plain);
    cv_.notify_all();
  }

  Status WriteAll(std::string_view bytes) override {
    inbox_.append(bytes);
    while (inbox_.size() >= 8) {
      Decoder d(std::string_view(inbox_).substr(4, 4));
      uint32_t size = 0;
      d.UInt32(size);
      if (inbox_.size() < size) break;
      const std::string chunk = inbox_.substr(0, size);
      inbox_.erase(0, size);
      Handle(chunk);
    }
    return Status::Ok();
  }
  Status ReadExactly(size_t n, std::string& out) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outbox_.size() >= n || shut_; });
    if (outbox_.size() < n) return Status::Error("connection closed: EOF");
    out = outbox_.substr(0, n);
    outbox_.erase(0, n);
    return Status::Ok();
  }
  void SetReadTimeout(std::chrono::milliseconds) override {}
  void Shutdown() override {
    std::lock_guard lock(mu_);
    shut_ = true;
    cv_.notify_all();
  }
  void Close() override { Shutdown(); }

 private:
  void Handle(const std::string& chunk) {
    const std::string type = chunk.substr(0, 3);
    Decoder d(std::string_view(chunk).substr(8));
    if (type == "HEL") {
      std::string ack;
      Encoder e(ack);
      for (uint32_t v : {0u, 65535u, 65535u, 16u << 20, 0u}) e.UInt32(v);
      Push(WithHeader("ACK", 'F', ack));
    } else if (type == "OPN") {
      uint32_t channel = 0, seq = 0, rid = 0;
      String policy;
      std::string sender, thumbprint;
      d.UInt32(channel) && d.String(policy) && d.ByteString(sender) && d.ByteString(thumbprint) && d.UInt32(seq) &&
          d.UInt32(rid);
      std::string body;
      Encoder e(body);
      e.UInt32(kChannelId);
      e.Text(kSecurityPolicyNone);
      e.ByteString("", true);
      e.ByteString("", true);
      {
        std::lock_guard lock(mu_);
        e.UInt32(++sequence_);
      }
      e.UInt32(rid);
      e.NodeId(NodeId::Numeric(0, encoding_id::kOpenSecureChannelResponse));
      e.Int64(0);                            // response header: timestamp
      e.UInt32(0);                           // request handle
      e.UInt32(0);                           // service result
      e.Byte(0);                             // no diagnostics
      e.Int32(-1);                           // no string table
      e.NodeId(NodeId::Numeric(0, 0));       // no additional header
      e.Byte(0);
      e.UInt32(0);                           // server protocol version
      e.UInt32(kChannelId);                  // token
      e.UInt32(kTokenId);
      e.Int64(0);
      e.UInt32(600'000);
      e.ByteString("", true);                // no nonce under None
      Push(WithHeader("OPN", 'F', body));
    } else if (type == "MSG") {
      uint32_t channel = 0, token = 0, seq = 0, rid = 0;
      d.UInt32(channel) && d.UInt32(token) && d.UInt32(seq) && d.UInt32(rid);
      if (on_request) on_request(rid);
    }
  }
  void Push(const std::string& bytes) {
    std::lock_guard lock(mu_);
    outbox_ += bytes;
    cv_.notify_all();
  }

  std::string inbox_;  // the client's writes, one thread at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::string outbox_;
  uint32_t sequence_ = 0;
  bool shut_ = false;
};

// A Read response body: the type and an empty response header, then bytes the channel
// passes on as they are.
std::string ReadResponseBody(const std::string& rest) {
  std::string body;
  Encoder e(body);
  e.NodeId(NodeId::Numeric(0, encoding_id::kReadResponse));
  e.Int64(0);
  e.UInt32(0);
  e.UInt32(0);
  e.Byte(0);
  e.Int32(-1);
  e.NodeId(NodeId::Numeric(0, 0));
  e.Byte(0);
  return body + rest;
}
// What the channel hands on of such a body: everything after the type.
size_t HandedOn(size_t rest) { return ReadResponseBody("").size() - 4 + rest; }

struct Opened {
  ScriptedServer* server = nullptr;
  std::unique_ptr<SecureChannel> channel;
};

Opened OpenScripted(SecureChannelOptions options = {}) {
  auto stream = std::make_unique<ScriptedServer>();
  Opened out{stream.get(), nullptr};
  options.endpoint_url = "opc.tcp://scripted:4840";
  auto channel = SecureChannel::Open(std::move(stream), options);
  EXPECT_TRUE(channel.ok()) << channel.status().message();
  if (channel.ok()) out.channel = std::move(channel).value();
  return out;
}

TEST(HostileServer, ChunksForRequestsNeverSentAreNotKept) {
  Opened s = OpenScripted();
  ASSERT_TRUE(s.channel);
  // Two megabytes of continuation chunks for a request id the client never used, then
  // the answer to a real request: the reader has seen every chunk once that arrives.
  for (int i = 0; i < 256; ++i) s.server->SendMessageChunk(999, 'C', std::string(8000, 'x'));
  s.server->on_request = [&](uint32_t rid) { s.server->SendMessageChunk(rid, 'F', ReadResponseBody("ok")); };
  auto answer = s.channel->Call(encoding_id::kReadRequest, "", encoding_id::kReadResponse);
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->size(), HandedOn(2));
  EXPECT_EQ(s.channel->buffered_bytes(), 0u);
}

TEST(HostileServer, UnfinishedResponsesAreBoundedPerChannel) {
  SecureChannelOptions options;
  options.limits.max_message_size = 1u << 20;
  options.max_buffered_bytes = 1536u << 10;
  // Before the channel, which may call into them until it closes.
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint32_t, Status> outcomes;
  std::map<uint32_t, size_t> sizes;
  Opened s = OpenScripted(options);
  ASSERT_TRUE(s.channel);
  const auto start = [&] {
    auto id = s.channel->Start(encoding_id::kReadRequest, "", encoding_id::kReadResponse,
                               [&](Status st, std::string body, StatusCode) {
                                 std::lock_guard lock(mu);
                                 // The id is known once Start returned; record by arrival.
                                 outcomes[static_cast<uint32_t>(outcomes.size())] = st;
                                 sizes[static_cast<uint32_t>(sizes.size())] = body.size();
                                 cv.notify_all();
                               });
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0u;
  };
  const uint32_t first = start(), second = start();
  const std::string piece(8000, 'y');
  // 800 kB unfinished for each: the second goes beyond the channel's 1.5 MB and fails
  // alone; the first completes.
  for (int i = 0; i < 100; ++i) s.server->SendMessageChunk(first, 'C', i == 0 ? ReadResponseBody(piece) : piece);
  for (int i = 0; i < 100; ++i) s.server->SendMessageChunk(second, 'C', piece);
  s.server->SendMessageChunk(first, 'F', piece);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return outcomes.size() == 2; }));
  ASSERT_FALSE(outcomes[0].ok());
  EXPECT_THAT(outcomes[0].message(), HasSubstr("BadResponseTooLarge: the channel holds"));
  ASSERT_TRUE(outcomes[1].ok()) << "first: " << outcomes[1].message();
  EXPECT_EQ(sizes[1], HandedOn(101 * 8000));
  EXPECT_EQ(s.channel->buffered_bytes(), 0u);
}

}  // namespace
}  // namespace varnu::ua
