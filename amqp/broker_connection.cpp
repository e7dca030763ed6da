#include "amqp/broker_connection.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace varnu::amqp {
namespace {

constexpr amqp_channel_t kFirstChannel = 2;  // 1 stays open for the connection's life
constexpr amqp_channel_t kMaxChannel = 2047;

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "ok";
    case AMQP_RESPONSE_NONE: return "missing reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return "connection closed by the broker: " + std::to_string(m->reply_code) + " " +
               std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return "channel closed by the broker: " + std::to_string(m->reply_code) + " " +
               std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len);
      }
      return "broker error";
  }
  return "unknown reply";
}

amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

}  // namespace

struct BrokerConnection::Pending {
  std::promise<Status> done;
  std::chrono::steady_clock::time_point deadline;
};

struct BrokerConnection::State {
  amqp_connection_state_t conn = nullptr;
  std::function<void(const Status&)> on_lost;
  std::mutex mu;  // posted and closing
  std::deque<std::pair<Publication, std::promise<Status>>> posted;
  bool closing = false;
  bool gone = false;
  Status gone_reason;
  // Owner thread only:
  std::map<amqp_channel_t, Pending> pending;
  amqp_channel_t next_channel = kFirstChannel;
};

Result<std::unique_ptr<BrokerConnection>> BrokerConnection::Open(const BrokerSettings& settings,
                                                                std::function<void(const Status&)> on_lost) {
  auto state = std::make_unique<State>();
  state->on_lost = std::move(on_lost);
  state->conn = amqp_new_connection();
  const bool tls = settings.protocol == "amqps";
  amqp_socket_t* socket = tls ? amqp_ssl_socket_new(state->conn) : amqp_tcp_socket_new(state->conn);
  const auto fail = [&](const std::string& why) {
    amqp_destroy_connection(state->conn);
    state->conn = nullptr;
    return Status::Error(why);
  };
  if (socket == nullptr) return fail("cannot make a socket");
  if (tls) {
    // The system's trusted authorities (SSL_CERT_FILE may point elsewhere), and the host name.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      if (amqp_ssl_socket_set_cacert(socket, file) != AMQP_STATUS_OK) return fail(std::string("cannot read ") + file);
    } else if (amqp_ssl_socket_set_cacert(socket, "/etc/ssl/certs/ca-certificates.crt") != AMQP_STATUS_OK) {
      return fail("cannot read the system's trusted certificates");
    }
  }
  timeval timeout{static_cast<time_t>(settings.connect_timeout.count() / 1000),
                  static_cast<suseconds_t>(settings.connect_timeout.count() % 1000 * 1000)};
  if (int rc = amqp_socket_open_noblock(socket, settings.host.c_str(), settings.port, &timeout); rc != AMQP_STATUS_OK)
    return fail(std::string("cannot connect to ") + settings.host + ":" + std::to_string(settings.port) + ": " +
                amqp_error_string2(rc));
  amqp_set_rpc_timeout(state->conn, &timeout);
  const amqp_rpc_reply_t login = amqp_login(state->conn, settings.vhost.c_str(), 0, 131072, settings.heartbeat_seconds,
                                            AMQP_SASL_METHOD_PLAIN, settings.user.c_str(), settings.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return fail("login refused: " + ReplyText(login));
  amqp_channel_open(state->conn, 1);
  if (amqp_rpc_reply_t r = amqp_get_rpc_reply(state->conn); r.reply_type != AMQP_RESPONSE_NORMAL)
    return fail("cannot open a channel: " + ReplyText(r));
  std::unique_ptr<BrokerConnection> c(new BrokerConnection(std::move(state)));
  c->owner_ = std::thread([raw = c.get()] { raw->Run(); });
  return c;
}

BrokerConnection::BrokerConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

BrokerConnection::~BrokerConnection() { Close(); }

std::future<Status> BrokerConnection::Publish(Publication publication) {
  std::promise<Status> done;
  auto result = done.get_future();
  std::lock_guard lock(state_->mu);
  if (state_->gone || state_->closing) {
    done.set_value(Status::Error("the broker connection is gone: " +
                                 (state_->gone ? state_->gone_reason.message() : std::string("closing"))));
    return result;
  }
  state_->posted.emplace_back(std::move(publication), std::move(done));
  return result;
}

void BrokerConnection::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  if (owner_.joinable()) owner_.join();
  if (state_->conn != nullptr) {
    amqp_destroy_connection(state_->conn);
    state_->conn = nullptr;
  }
}

void BrokerConnection::Run() {
  State& s = *state_;
  const auto settle = [&](amqp_channel_t ch, Status outcome, bool close_channel) {
    auto it = s.pending.find(ch);
    if (it == s.pending.end()) return;
    it->second.done.set_value(std::move(outcome));
    s.pending.erase(it);
    if (close_channel) amqp_channel_close(s.conn, ch, AMQP_REPLY_SUCCESS);
  };
  const auto end = [&](const Status& why, bool report) {
    std::deque<std::pair<Publication, std::promise<Status>>> posted;
    {
      std::lock_guard lock(s.mu);
      s.gone = true;
      s.gone_reason = why;
      posted.swap(s.posted);
    }
    for (auto& [ch, p] : s.pending) p.done.set_value(why);
    s.pending.clear();
    for (auto& [pub, done] : posted) done.set_value(why);
    if (report && s.on_lost) s.on_lost(why);
  };

  for (;;) {
    std::deque<std::pair<Publication, std::promise<Status>>> posted;
    {
      std::lock_guard lock(s.mu);
      if (s.closing) break;
      posted.swap(s.posted);
    }
    for (auto& [pub, done] : posted) {
      amqp_channel_t ch = s.next_channel;
      while (s.pending.count(ch)) ch = ch >= kMaxChannel ? kFirstChannel : ch + 1;
      s.next_channel = ch >= kMaxChannel ? kFirstChannel : ch + 1;
      amqp_channel_open(s.conn, ch);
      amqp_rpc_reply_t r = amqp_get_rpc_reply(s.conn);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        amqp_confirm_select(s.conn, ch);
        r = amqp_get_rpc_reply(s.conn);
      }
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        done.set_value(Status::Error("cannot open a channel: " + ReplyText(r)));
        if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ||
            (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD)) {
          end(Status::Error(ReplyText(r)), true);
          return;
        }
        continue;
      }
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
      props.content_type = Bytes(pub.content_type);
      const int rc = amqp_basic_publish(s.conn, ch, Bytes(pub.exchange), Bytes(pub.routing_key), 0, 0, &props,
                                        Bytes(pub.body));
      if (rc != AMQP_STATUS_OK) {
        done.set_value(Status::Error(std::string("publish failed: ") + amqp_error_string2(rc)));
        end(Status::Error(amqp_error_string2(rc)), true);
        return;
      }
      s.pending[ch] = Pending{std::move(done), std::chrono::steady_clock::now() + pub.deadline};
    }

    // Confirms, refusals, heartbeats; at most 20 ms before posted work is looked at again.
    amqp_frame_t frame;
    timeval wait{0, 20'000};
    const int rc = amqp_simple_wait_frame_noblock(s.conn, &frame, &wait);
    if (rc == AMQP_STATUS_OK && frame.frame_type == AMQP_FRAME_METHOD) {
      const amqp_channel_t ch = frame.channel;
      switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD:
          settle(ch, Status::Ok(), true);
          break;
        case AMQP_BASIC_NACK_METHOD:
          settle(ch, Status::Error("the broker refused the message (negative confirm)"), true);
          break;
        case AMQP_CHANNEL_CLOSE_METHOD: {
          auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
          const std::string text(static_cast<char*>(m->reply_text.bytes), m->reply_text.len);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(s.conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          settle(ch, Status::Error("channel closed by the broker: " + std::to_string(m->reply_code) + " " + text), false);
          break;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
          const std::string text(static_cast<char*>(m->reply_text.bytes), m->reply_text.len);
          amqp_connection_close_ok_t ok{};
          amqp_send_method(s.conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          end(Status::Error("connection closed by the broker: " + std::to_string(m->reply_code) + " " + text), true);
          return;
        }
        default:
          break;
      }
    } else if (rc != AMQP_STATUS_OK && rc != AMQP_STATUS_TIMEOUT) {
      end(Status::Error(amqp_error_string2(rc)), true);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<amqp_channel_t> late;
    for (const auto& [ch, p] : s.pending)
      if (now >= p.deadline) late.push_back(ch);
    for (amqp_channel_t ch : late) settle(ch, Status::Error("no confirm from the broker before the deadline"), true);
  }
  // Closed by us: what is still waiting did not go out.
  end(Status::Error("the broker connection was closed"), false);
  amqp_channel_close(s.conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(s.conn, AMQP_REPLY_SUCCESS);
}

}  // namespace varnu::amqp
