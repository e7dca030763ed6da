// A raw OPC UA server for tests against servers that answer oddly or hostilely: the
// binary protocol by hand over TCP on 127.0.0.1, None security and anonymous login only,
// and every service answer scriptable. node-opcua never sends a malformed or adversarial
// message; this one sends whatever a test tells it to.
//
// Without a script it answers like a small, sane server: GetEndpoints (one None
// endpoint), CreateSession, ActivateSession, CloseSession, Read (the server's clock for
// i=2258, else what `SetReadValue` gives), CreateSubscription, CreateMonitoredItems and
// ModifyMonitoredItems (every item accepted), Publish (held until `SendDataChange`), and a
// ServiceFault (BadServiceUnsupported) for the rest. `Handle` replaces any of them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ua/binary.h"
#include "ua/messages.h"
#include "ua/node_id.h"
#include "ua/secure_channel.h"

namespace varnu::testing {

class RawOpcuaServer {
 public:
  // A service request as it arrived: its binary encoding id, its request handle and the
  // bytes after the request header.
  struct Request {
    uint32_t type = 0;
    uint32_t handle = 0;
    std::string body;
  };
  // The answer: the response's encoding id and its bytes after the response header, with
  // this service result; `silent` sends nothing at all (the client waits); `delay` holds
  // the answer (and the connection's later requests) that long first.
  struct Answer {
    uint32_t type = 0;
    std::string body;
    uint32_t service_result = 0;
    bool silent = false;
    std::chrono::milliseconds delay{0};
  };
  // A script for one request type: an answer, or nothing for the default one.
  using Handler = std::function<std::optional<Answer>(const Request&)>;
  // A Read's result for one node (its text form) and attribute, as an encoded DataValue;
  // nothing for BadNodeIdUnknown.
  using ReadValue = std::function<std::optional<std::string>(const std::string& node, uint32_t attribute)>;

  RawOpcuaServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~RawOpcuaServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mu_);
      open = connections_;
      cv_.notify_all();
    }
    for (auto& c : open) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : open)
      if (c->reader.joinable()) c->reader.join();
    for (auto& c : open) ::close(c->fd);
  }
  RawOpcuaServer(const RawOpcuaServer&) = delete;
  RawOpcuaServer& operator=(const RawOpcuaServer&) = delete;

  bool ready() const { return port_ != 0; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

  void Handle(uint32_t request_type, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[request_type] = std::move(handler);
  }
  // Its None endpoint offers a user-name login too, as a machine in the middle would to
  // receive a password.
  void OfferUserNameLogin() { offer_user_name_ = true; }
  void SetReadValue(ReadValue read) {
    std::lock_guard lock(mu_);
    read_value_ = std::move(read);
  }
  // How many requests of a type arrived so far.
  size_t Count(uint32_t request_type) {
    std::lock_guard lock(mu_);
    return counts_[request_type];
  }
  // Waits until `n` requests of a type arrived.
  bool WaitForCount(uint32_t request_type, size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return counts_[request_type] >= n; });
  }
  // Sends `value` (an encoded DataValue) as a data change of the monitored item created
  // for `node`, in answer to a Publish request the client has waiting (or the next one).
  void SendDataChange(const std::string& node, const std::string& value) {
    std::lock_guard lock(mu_);
    for (const auto& [handle, monitored] : monitored_)
      if (monitored == node) queued_changes_.push_back({handle, value});
    AnswerPublishLocked();
  }

  // The sequence number the next notification message carries (they go on from there, and
  // after 2^32-1 start again at 1, as a server's do).
  void SetNextNotificationSequence(uint32_t next) {
    std::lock_guard lock(mu_);
    next_notification_sequence_ = next;
  }

  // An answer that never comes.
  static Answer Silence() {
    Answer a;
    a.silent = true;
    return a;
  }

  // Encoding helpers for scripts.
  static std::string Encoded(const std::function<void(ua::Encoder&)>& write) {
    std::string out;
    ua::Encoder e(out);
    write(e);
    return out;
  }
  // The node descriptions a Browse request names, in order (as far as they decode).
  static std::vector<ua::BrowseDescription> BrowseDescriptionsOf(const Request& r) {
    ua::Decoder d(r.body);
    ua::NodeId view;
    ua::DateTime stamp;
    uint32_t version = 0, max = 0;
    size_t n = 0;
    std::vector<ua::BrowseDescription> out;
    if (!(d.NodeId(view) && d.DateTime(stamp) && d.UInt32(version) && d.UInt32(max) && d.ArrayLength(n))) return out;
    for (size_t i = 0; i < n; ++i) {
      ua::BrowseDescription b;
      int32_t direction = 0;
      if (!(d.NodeId(b.node) && d.Int32(direction) && d.NodeId(b.reference_type) && d.Boolean(b.include_subtypes) &&
            d.UInt32(b.node_class_mask) && d.UInt32(b.result_mask)))
        break;
      b.direction = static_cast<ua::BrowseDirection>(direction);
      out.push_back(std::move(b));
    }
    return out;
  }
  static std::string DataValueOf(const ua::Variant& v, uint32_t status = 0) {
    return Encoded([&](ua::Encoder& e) {
      ua::DataValue d;
      d.value = v;
      if (status != 0) d.status = ua::StatusCode(status);
      e.DataValue(d);
    });
  }

 private:
  struct Connection {
    int fd = -1;
    std::thread reader;
    std::mutex write_mu;
    uint32_t send_chunk = 8192;  // the client's receive buffer
    uint32_t sequence = 0;
    std::map<uint32_t, std::string> partial;  // request id -> body so far
  };
  struct Change {
    uint32_t handle;
    std::string value;
  };
  struct HeldPublish {
    std::weak_ptr<Connection> connection;
    uint32_t request_id, handle;
  };
  static constexpr uint32_t kChannelId = 5, kTokenId = 1;

  void Accept() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      auto c = std::make_shared<Connection>();
      c->fd = fd;
      std::lock_guard lock(mu_);
      connections_.push_back(c);
      c->reader = std::thread([this, c] { Serve(*c, c); });
    }
  }

  static bool ReadAll(int fd, char* out, size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static void WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  static std::string Frame(std::string_view type, char kind, const std::string& body) {
    std::string out(type);
    out.push_back(kind);
    ua::Encoder e(out);
    e.UInt32(static_cast<uint32_t>(8 + body.size()));
    return out + body;
  }

  void Serve(Connection& c, const std::shared_ptr<Connection>& self) {
    for (;;) {
      char header[8];
      if (!ReadAll(c.fd, header, 8)) return;
      uint32_t size = 0;
      ua::Decoder(std::string_view(header + 4, 4)).UInt32(size);
      if (size < 8 || size > (64u << 20)) return;
      std::string body(size - 8, '\0');
      if (!ReadAll(c.fd, body.data(), body.size())) return;
      const std::string type(header, 3);
      ua::Decoder d(body);
      if (type == "HEL") {
        uint32_t version = 0, receive = 0;
        d.UInt32(version) && d.UInt32(receive);
        c.send_chunk = std::clamp<uint32_t>(receive, 8192, 65535);
        Send(c, Frame("ACK", 'F', Encoded([&](ua::Encoder& e) {
                        for (uint32_t v : {0u, 65535u, c.send_chunk, 0u, 0u}) e.UInt32(v);
                      })));
      } else if (type == "OPN") {
        uint32_t channel = 0, seq = 0, request_id = 0;
        ua::String policy;
        std::string sender, thumbprint;
        d.UInt32(channel) && d.String(policy) && d.ByteString(sender) && d.ByteString(thumbprint) && d.UInt32(seq) &&
            d.UInt32(request_id);
        std::lock_guard lock(c.write_mu);
        Send(c, Frame("OPN", 'F', Encoded([&](ua::Encoder& e) {
                        e.UInt32(kChannelId);
                        e.Text(ua::kSecurityPolicyNone);
                        e.ByteString("", true);
                        e.ByteString("", true);
                        e.UInt32(++c.sequence);
                        e.UInt32(request_id);
                        e.NodeId(ua::NodeId::Numeric(0, ua::encoding_id::kOpenSecureChannelResponse));
                        ResponseHeader(e, 0, 0);
                        e.UInt32(0);  // server protocol version
                        e.UInt32(kChannelId);
                        e.UInt32(kTokenId);
                        e.Int64(NowTicks());
                        e.UInt32(600'000);
                        e.ByteString("", true);
                      })));
      } else if (type == "CLO") {
        return;
      } else if (type == "MSG") {
        uint32_t channel = 0, token = 0, seq = 0, request_id = 0;
        if (!(d.UInt32(channel) && d.UInt32(token) && d.UInt32(seq) && d.UInt32(request_id))) return;
        std::string& whole = c.partial[request_id];
        whole.append(body, d.position());
        if (header[3] == 'C') continue;
        const std::string message = std::move(whole);
        c.partial.erase(request_id);
        if (header[3] == 'A') continue;
        Dispatch(c, self, request_id, message);
      }
    }
  }

  void Dispatch(Connection& c, const std::shared_ptr<Connection>& self, uint32_t request_id, const std::string& message) {
    ua::Decoder d(message);
    ua::NodeId type_id;
    ua::NodeId token;
    int64_t timestamp = 0;
    uint32_t handle = 0, diagnostics = 0, timeout_hint = 0;
    ua::String audit;
    ua::ExtensionObject additional;
    if (!(d.NodeId(type_id) && d.NodeId(token) && d.Int64(timestamp) && d.UInt32(handle) && d.UInt32(diagnostics) &&
          d.String(audit) && d.UInt32(timeout_hint) && d.ExtensionObject(additional)))
      return;
    Request request{type_id.numeric, handle, message.substr(d.position())};
    Handler handler;
    {
      std::lock_guard lock(mu_);
      ++counts_[request.type];
      cv_.notify_all();
      if (auto it = handlers_.find(request.type); it != handlers_.end()) handler = it->second;
    }
    std::optional<Answer> answer = handler ? handler(request) : std::nullopt;
    if (!answer) answer = Default(request, self, request_id);
    if (!answer || answer->silent) return;
    if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
    Respond(c, request_id, handle, *answer);
  }

  void Respond(Connection& c, uint32_t request_id, uint32_t handle, const Answer& answer) {
    const std::string body = Encoded([&](ua::Encoder& e) {
      e.NodeId(ua::NodeId::Numeric(0, answer.type));
      ResponseHeader(e, handle, answer.service_result);
    }) + answer.body;
    // Chunks of the size the client takes: 24 bytes of headers in each.
    const size_t room = c.send_chunk - 24;
    std::lock_guard lock(c.write_mu);
    for (size_t at = 0; at < body.size() || at == 0; at += room) {
      const bool last = at + room >= body.size();
      Send(c, Frame("MSG", last ? 'F' : 'C', Encoded([&](ua::Encoder& e) {
                      e.UInt32(kChannelId);
                      e.UInt32(kTokenId);
                      e.UInt32(++c.sequence);
                      e.UInt32(request_id);
                    }) + body.substr(at, room)));
      if (last) break;
    }
  }

  static void Send(Connection& c, const std::string& bytes) { WriteAll(c.fd, bytes); }

  static int64_t NowTicks() {
    return ua::DateTime::FromUnixMillis(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count())
        .ticks;
  }
  static void ResponseHeader(ua::Encoder& e, uint32_t handle, uint32_t result) {
    e.Int64(NowTicks());
    e.UInt32(handle);
    e.UInt32(result);
    e.Byte(0);    // no diagnostics
    e.Int32(-1);  // no string table
    e.NodeId(ua::NodeId::Numeric(0, 0));
    e.Byte(0);
  }
  static void NullExtensionObject(ua::Encoder& e) {
    e.NodeId(ua::NodeId::Numeric(0, 0));
    e.Byte(0);
  }

  std::optional<Answer> Default(const Request& r, const std::shared_ptr<Connection>& self, uint32_t request_id) {
    namespace id = ua::encoding_id;
    ua::Decoder d(r.body);
    switch (r.type) {
      case id::kGetEndpointsRequest:
        return Answer{id::kGetEndpointsResponse, Encoded([&](ua::Encoder& e) {
                        e.Int32(1);
                        e.Text(url());
                        e.Text("urn:varnu:raw-test-server");  // server: application URI
                        e.Text("urn:varnu:raw-test-server");  // product URI
                        e.LocalizedText({std::nullopt, "raw test server"});
                        e.Int32(0);  // server
                        e.String(ua::String::Null());
                        e.String(ua::String::Null());
                        e.Int32(-1);
                        e.ByteString("", true);  // no certificate
                        e.Int32(1);              // security mode None
                        e.Text(ua::kSecurityPolicyNone);
                        e.Int32(offer_user_name_ ? 2 : 1);  // user token policies: anonymous (and user name)
                        e.Text("anonymous");
                        e.Int32(0);
                        e.String(ua::String::Null());
                        e.String(ua::String::Null());
                        e.String(ua::String::Null());
                        if (offer_user_name_) {  // no policy of its own: the password travels in clear
                          e.Text("username");
                          e.Int32(1);
                          e.String(ua::String::Null());
                          e.String(ua::String::Null());
                          e.String(ua::String::Null());
                        }
                        e.Text("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
                        e.Byte(0);
                      })};
      case id::kCreateSessionRequest:
        return Answer{id::kCreateSessionResponse, Encoded([&](ua::Encoder& e) {
                        e.NodeId(ua::NodeId::Numeric(1, 100 + sessions_.fetch_add(1)));
                        e.NodeId(ua::NodeId::Numeric(1, 9000 + sessions_.load()));
                        e.Double(1'200'000);
                        e.ByteString(std::string(32, 'n'));
                        e.ByteString("", true);
                        e.Int32(-1);  // endpoints
                        e.Int32(-1);  // software certificates
                        e.String(ua::String::Null());
                        e.ByteString("", true);
                        e.UInt32(0);
                      })};
      case id::kActivateSessionRequest:
        return Answer{id::kActivateSessionResponse, Encoded([&](ua::Encoder& e) {
                        e.ByteString(std::string(32, 'm'));
                        e.Int32(-1);
                        e.Int32(-1);
                      })};
      case id::kCloseSessionRequest:
        return Answer{id::kCloseSessionResponse, ""};
      case id::kReadRequest: {
        double max_age = 0;
        int32_t timestamps = 0;
        size_t n = 0;
        if (!(d.Double(max_age) && d.Int32(timestamps) && d.ArrayLength(n))) return Fault(0x80070000);
        std::string body = Encoded([&](ua::Encoder& e) { e.Int32(static_cast<int32_t>(n)); });
        ReadValue read;
        {
          std::lock_guard lock(mu_);
          read = read_value_;
        }
        for (size_t i = 0; i < n; ++i) {
          ua::NodeId node;
          uint32_t attribute = 0;
          ua::String range;
          ua::QualifiedName encoding;
          if (!(d.NodeId(node) && d.UInt32(attribute) && d.String(range) && d.QualifiedName(encoding)))
            return Fault(0x80070000);
          std::optional<std::string> value;
          if (read) value = read(ua::ToString(node), attribute);
          if (!value && node == ua::NodeId::Numeric(0, 2258) && attribute == 13)
            value = DataValueOf(ua::Variant::Of(ua::DateTime{NowTicks()}));
          body += value ? *value : Encoded([](ua::Encoder& e) {
            ua::DataValue bad;
            bad.status = ua::StatusCode(0x80340000);  // BadNodeIdUnknown
            e.DataValue(bad);
          });
        }
        return Answer{id::kReadResponse, body + Encoded([](ua::Encoder& e) { e.Int32(-1); })};
      }
      case id::kCreateSubscriptionRequest: {
        double interval = 0;
        d.Double(interval);
        return Answer{id::kCreateSubscriptionResponse, Encoded([&](ua::Encoder& e) {
                        e.UInt32(77);
                        e.Double(interval);
                        e.UInt32(10'000);
                        e.UInt32(50);
                      })};
      }
      case id::kCreateMonitoredItemsRequest: {
        uint32_t subscription = 0;
        int32_t timestamps = 0;
        size_t n = 0;
        if (!(d.UInt32(subscription) && d.Int32(timestamps) && d.ArrayLength(n))) return Fault(0x80070000);
        std::string body = Encoded([&](ua::Encoder& e) { e.Int32(static_cast<int32_t>(n)); });
        for (size_t i = 0; i < n; ++i) {
          ua::NodeId node;
          uint32_t attribute = 0, handle = 0, queue = 0;
          ua::String range;
          ua::QualifiedName encoding;
          int32_t mode = 0;
          double sampling = 0;
          ua::ExtensionObject filter;
          bool discard = false;
          if (!(d.NodeId(node) && d.UInt32(attribute) && d.String(range) && d.QualifiedName(encoding) && d.Int32(mode) &&
                d.UInt32(handle) && d.Double(sampling) && d.ExtensionObject(filter) && d.UInt32(queue) &&
                d.Boolean(discard)))
            return Fault(0x80070000);
          {
            std::lock_guard lock(mu_);
            monitored_[handle] = ua::ToString(node);
          }
          body += Encoded([&](ua::Encoder& e) {
            e.UInt32(0);
            e.UInt32(static_cast<uint32_t>(1000 + i));
            e.Double(sampling);
            e.UInt32(queue);
            NullExtensionObject(e);
          });
        }
        return Answer{id::kCreateMonitoredItemsResponse, body + Encoded([](ua::Encoder& e) { e.Int32(-1); })};
      }
      case id::kModifyMonitoredItemsRequest: {
        uint32_t subscription = 0;
        int32_t timestamps = 0;
        size_t n = 0;
        if (!(d.UInt32(subscription) && d.Int32(timestamps) && d.ArrayLength(n))) return Fault(0x80070000);
        return Answer{id::kModifyMonitoredItemsResponse, Encoded([&](ua::Encoder& e) {
                        e.Int32(static_cast<int32_t>(n));
                        for (size_t i = 0; i < n; ++i) {
                          e.UInt32(0);
                          e.Double(0);
                          e.UInt32(1);
                          NullExtensionObject(e);
                        }
                        e.Int32(-1);
                      })};
      }
      case id::kPublishRequest: {
        std::lock_guard lock(mu_);
        held_.push_back({self, request_id, r.handle});
        AnswerPublishLocked();
        return Silence();
      }
      case id::kDeleteSubscriptionsRequest:
        return Answer{id::kDeleteSubscriptionsResponse, Encoded([](ua::Encoder& e) {
                        e.Int32(1);
                        e.UInt32(0);
                        e.Int32(-1);
                      })};
      default:
        return Fault(0x800B0000);  // BadServiceUnsupported
    }
  }

  static Answer Fault(uint32_t status) { return Answer{ua::encoding_id::kServiceFault, "", status}; }

  // With mu_ held: the newest waiting Publish carries every queued change.
  void AnswerPublishLocked() {
    while (!held_.empty() && !queued_changes_.empty()) {
      HeldPublish p = held_.back();
      held_.pop_back();
      std::shared_ptr<Connection> c = p.connection.lock();
      if (!c) continue;
      const uint32_t sequence = next_notification_sequence_;
      next_notification_sequence_ = sequence == UINT32_MAX ? 1 : sequence + 1;
      const std::string notification = Encoded([&](ua::Encoder& e) {
        e.Int32(static_cast<int32_t>(queued_changes_.size()));
        for (const Change& change : queued_changes_) {
          e.UInt32(change.handle);
          e.out() += change.value;
        }
        e.Int32(-1);
      });
      queued_changes_.clear();
      Respond(*c, p.request_id, p.handle,
              Answer{ua::encoding_id::kPublishResponse, Encoded([&](ua::Encoder& e) {
                       e.UInt32(77);
                       e.Int32(1);
                       e.UInt32(sequence);
                       e.Boolean(false);
                       e.UInt32(sequence);
                       e.Int64(NowTicks());
                       e.Int32(1);
                       e.NodeId(ua::NodeId::Numeric(0, ua::encoding_id::kDataChangeNotification));
                       e.Byte(1);
                       e.ByteString(notification);
                       e.Int32(-1);  // results
                       e.Int32(-1);  // diagnostics
                     })});
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> sessions_{0};
  std::atomic<bool> offer_user_name_{false};
  std::thread acceptor_;

  std::mutex mu_;  // the fields below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::map<uint32_t, Handler> handlers_;
  std::map<uint32_t, size_t> counts_;
  ReadValue read_value_;
  std::map<uint32_t, std::string> monitored_;  // client handle -> node
  std::vector<Change> queued_changes_;
  std::vector<HeldPublish> held_;
  uint32_t next_notification_sequence_ = 1;
};

}  // namespace varnu::testing
