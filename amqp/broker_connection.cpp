#include "amqp/broker_connection.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "amqp/socket_progress.h"

namespace varnu::amqp {
namespace {

constexpr amqp_channel_t kFirstChannel = 2;  // 1 stays open for the connection's life
constexpr amqp_channel_t kMaxChannel = 2047;
// Frames handled in one go before posted work gets its turn again.
constexpr int kFramesPerRound = 256;

std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }
amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "ok";
    case AMQP_RESPONSE_NONE: return "missing reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return "connection closed by the broker: " + std::to_string(m->reply_code) + " " + Text(m->reply_text);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return "channel closed by the broker: " + std::to_string(m->reply_code) + " " + Text(m->reply_text);
      }
      return "broker error";
  }
  return "unknown reply";
}

// The reply means the connection is unusable (as opposed to one channel closed).
bool ConnectionBroken(const amqp_rpc_reply_t& r) {
  return r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION || r.reply_type == AMQP_RESPONSE_NONE ||
         (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD);
}

struct PostedPublication {
  Publication publication;
  std::promise<Status> done;
};
struct PostedConsumer {
  Consumer consumer;
  std::promise<ConsumeOutcome> done;
};

}  // namespace

struct BrokerConnection::State {
  amqp_connection_state_t conn = nullptr;
  int sock = -1;
  std::function<void(const Status&)> on_lost;
  FlowCallback on_flow;
  std::atomic<bool> is_blocked{false};
  // The write watch: when the owner began writing a publication (steady ns, 0: not
  // writing), how long it may stand still, and whether the watch ended it for that.
  std::atomic<int64_t> writing_since_ns{0};
  std::atomic<int64_t> write_limit_ms{0};
  std::atomic<bool> write_stalled{false};
  std::condition_variable watch_cv;  // with mu
  size_t max_delivery_bytes = 0;
  int wake_fd = -1;

  std::mutex mu;  // the posted work and the flags below
  std::deque<PostedPublication> publications;
  std::deque<PostedConsumer> consumers;
  bool closing = false;
  bool gone = false;
  Status gone_reason;

  // Owner thread only.
  struct Pending {
    std::promise<Status> done;
    std::chrono::steady_clock::time_point deadline;
  };
  std::map<amqp_channel_t, Pending> pending;
  std::map<amqp_channel_t, Consumer> active;
  // Consumers being set up, one step answered at a time by the frame loop, so that a step
  // the broker is slow to answer (a quorum queue whose leader is on a paused node) holds
  // up nothing else and ends only its own set-up, not the connection.
  struct SettingUp {
    PostedConsumer posted;
    ConsumeStep step = ConsumeStep::kChannel;  // the step waiting for its answer
    std::string queue;                         // once declared
    std::chrono::steady_clock::time_point deadline;
  };
  std::map<amqp_channel_t, SettingUp> setting_up;
  std::set<amqp_channel_t> closing_channels;  // channel.close sent, its close-ok not yet in
  std::chrono::milliseconds setup_limit{10000};
  std::map<amqp_channel_t, Delivery> assembling;
  amqp_channel_t next_channel = kFirstChannel;
  std::chrono::steady_clock::time_point blocked_since;

  ~State() {
    if (conn != nullptr) amqp_destroy_connection(conn);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // A free channel number, or 0 when every one is in use.
  amqp_channel_t AllocateChannel() {
    for (int tries = 0; tries <= kMaxChannel - kFirstChannel; ++tries) {
      const amqp_channel_t ch = next_channel;
      next_channel = ch >= kMaxChannel ? kFirstChannel : ch + 1;
      if (!pending.count(ch) && !active.count(ch) && !setting_up.count(ch) && !closing_channels.count(ch)) return ch;
    }
    return 0;
  }

  // After a failed RPC on `ch`: answers a channel close, so the number can be used again.
  void AcknowledgeChannelClose(amqp_channel_t ch, const amqp_rpc_reply_t& r) {
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
  }
};

Result<std::unique_ptr<BrokerConnection>> BrokerConnection::Open(const BrokerSettings& settings,
                                                                std::function<void(const Status&)> on_lost,
                                                                FlowCallback on_flow) {
  auto state = std::make_unique<State>();
  state->setup_limit = settings.connect_timeout;
  state->on_lost = std::move(on_lost);
  state->on_flow = std::move(on_flow);
  state->max_delivery_bytes = settings.max_delivery_bytes;
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) return Status::Error("cannot make an event descriptor");
  state->conn = amqp_new_connection();
  const bool tls = settings.protocol == "amqps";
  amqp_socket_t* socket = tls ? amqp_ssl_socket_new(state->conn) : amqp_tcp_socket_new(state->conn);
  if (socket == nullptr) return Status::Error("cannot make a socket");
  if (tls) {
    // The system's trusted authorities (SSL_CERT_FILE may point elsewhere), and the host name.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      if (amqp_ssl_socket_set_cacert(socket, file) != AMQP_STATUS_OK)
        return Status::Error(std::string("cannot read ") + file);
    } else if (amqp_ssl_socket_set_cacert(socket, "/etc/ssl/certs/ca-certificates.crt") != AMQP_STATUS_OK) {
      return Status::Error("cannot read the system's trusted certificates");
    }
  }
  timeval timeout{static_cast<time_t>(settings.connect_timeout.count() / 1000),
                  static_cast<suseconds_t>(settings.connect_timeout.count() % 1000 * 1000)};
  if (int rc = amqp_socket_open_noblock(socket, settings.host.c_str(), settings.port, &timeout); rc != AMQP_STATUS_OK)
    return Status::Error("dial " + settings.host + ":" + std::to_string(settings.port) + ": " +
                         amqp_error_string2(rc));
  amqp_set_rpc_timeout(state->conn, &timeout);
  // Without consumer_cancel_notify the broker drops a consumer whose queue is deleted
  // silently, and a route would wait forever for messages that cannot come. Without
  // connection.blocked a broker in flow control just stops reading, and a publication
  // cannot tell that from a broker that is gone.
  amqp_table_entry_t capabilities[2] = {
      {amqp_cstring_bytes("consumer_cancel_notify"), {AMQP_FIELD_KIND_BOOLEAN, {}}},
      {amqp_cstring_bytes("connection.blocked"), {AMQP_FIELD_KIND_BOOLEAN, {}}}};
  capabilities[0].value.value.boolean = 1;
  capabilities[1].value.value.boolean = 1;
  amqp_table_entry_t property{amqp_cstring_bytes("capabilities"), {AMQP_FIELD_KIND_TABLE, {}}};
  property.value.value.table = amqp_table_t{2, capabilities};
  const amqp_table_t client_properties{1, &property};
  const amqp_rpc_reply_t login =
      amqp_login_with_properties(state->conn, settings.vhost.c_str(), 0, 131072, settings.heartbeat_seconds,
                                 &client_properties, AMQP_SASL_METHOD_PLAIN, settings.user.c_str(),
                                 settings.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return Status::Error("login refused: " + ReplyText(login));
  amqp_channel_open(state->conn, 1);
  if (amqp_rpc_reply_t r = amqp_get_rpc_reply(state->conn); r.reply_type != AMQP_RESPONSE_NORMAL)
    return Status::Error("cannot open a channel: " + ReplyText(r));
  state->sock = amqp_get_sockfd(state->conn);
  std::unique_ptr<BrokerConnection> c(new BrokerConnection(std::move(state)));
  c->owner_ = std::thread([raw = c.get()] { raw->Run(); });
  c->write_watch_ = std::thread([raw = c.get()] { raw->WatchWrites(); });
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
  state_->publications.push_back({std::move(publication), std::move(done)});
  state_->Wake();
  return result;
}

std::future<ConsumeOutcome> BrokerConnection::Consume(Consumer consumer) {
  std::promise<ConsumeOutcome> done;
  auto result = done.get_future();
  std::lock_guard lock(state_->mu);
  if (state_->gone || state_->closing) {
    done.set_value({ConsumeStep::kChannel, Status::Error("the broker connection is gone")});
    return result;
  }
  state_->consumers.push_back({std::move(consumer), std::move(done)});
  state_->Wake();
  return result;
}

bool BrokerConnection::blocked() const { return state_->is_blocked.load(); }

void BrokerConnection::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  state_->Wake();
  state_->watch_cv.notify_all();
  if (owner_.joinable()) owner_.join();
  if (write_watch_.joinable()) write_watch_.join();
}

void BrokerConnection::Abandon() {
  ::shutdown(state_->sock, SHUT_RDWR);
  Close();
}

void BrokerConnection::WatchWrites() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  int64_t watched = 0;  // the write being watched, by when it began
  std::optional<uint64_t> acked;
  auto moved = std::chrono::steady_clock::now();
  while (!s.closing && !s.gone) {
    s.watch_cv.wait_for(lock, std::chrono::milliseconds(250));
    const int64_t since = s.writing_since_ns.load();
    const auto now = std::chrono::steady_clock::now();
    if (since == 0 || since != watched) {
      watched = since;
      acked = BytesAcknowledged(s.sock);
      moved = now;
      continue;
    }
    if (const auto now_acked = BytesAcknowledged(s.sock); now_acked != acked) {
      acked = now_acked;
      moved = now;
      continue;
    }
    if (now - moved >= std::chrono::milliseconds(s.write_limit_ms.load())) {
      // The owner is stuck in a write nothing drains: ending the socket ends the write,
      // and the owner reports the connection lost.
      s.write_stalled = true;
      ::shutdown(s.sock, SHUT_RDWR);
      watched = 0;
    }
  }
}

void BrokerConnection::Run() {
  State& s = *state_;
  amqp_connection_state_t conn = s.conn;
  // The work of the current round, taken from the posted queues. Whatever of it has not
  // been started when the connection ends is failed with the rest: a promise dropped
  // without a value would throw in the thread that waits on it.
  std::deque<PostedPublication> publications;
  std::deque<PostedConsumer> consumers;

  const auto end = [&](const Status& why, bool report) {
    {
      std::lock_guard lock(s.mu);
      s.gone = true;
      s.gone_reason = why;
      for (auto& p : s.publications) publications.push_back(std::move(p));
      for (auto& c : s.consumers) consumers.push_back(std::move(c));
      s.publications.clear();
      s.consumers.clear();
    }
    for (auto& [ch, p] : s.pending) p.done.set_value(why);
    s.pending.clear();
    for (auto& [ch, setup] : s.setting_up) setup.posted.done.set_value({setup.step, why});
    s.setting_up.clear();
    for (auto& p : publications) p.done.set_value(why);
    for (auto& c : consumers) c.done.set_value({ConsumeStep::kChannel, why});
    publications.clear();
    consumers.clear();
    if (report && s.on_lost) s.on_lost(why);
    std::map<amqp_channel_t, Consumer> active;
    active.swap(s.active);
    for (auto& [ch, c] : active)
      if (c.on_end) c.on_end(why);
  };
  const auto settle = [&](amqp_channel_t ch, Status outcome, bool close_channel) {
    auto it = s.pending.find(ch);
    if (it == s.pending.end()) return;
    it->second.done.set_value(std::move(outcome));
    s.pending.erase(it);
    if (close_channel) amqp_channel_close(conn, ch, AMQP_REPLY_SUCCESS);
  };
  const auto end_consumer = [&](amqp_channel_t ch, const Status& why) {
    auto it = s.active.find(ch);
    if (it == s.active.end()) return;
    Consumer c = std::move(it->second);
    s.active.erase(it);
    if (c.on_end) c.on_end(why);
  };

  // Sends the next step of a consumer's set-up; false when the connection broke.
  const auto send_step = [&](amqp_channel_t ch, State::SettingUp& setup) -> bool {
    const Consumer& c = setup.posted.consumer;
    // A named queue is a quorum queue: replicated on the cluster's nodes, it outlives any of
    // them and the bridge's move between them, and keeps what comes while nobody consumes.
    const bool named = !c.queue.empty();
    amqp_table_entry_t quorum{amqp_cstring_bytes("x-queue-type"), {AMQP_FIELD_KIND_UTF8, {}}};
    quorum.value.value.bytes = amqp_cstring_bytes("quorum");
    int rc = AMQP_STATUS_OK;
    switch (setup.step) {
      case ConsumeStep::kChannel: {
        amqp_channel_open_t open{amqp_empty_bytes};
        rc = amqp_send_method(conn, ch, AMQP_CHANNEL_OPEN_METHOD, &open);
        break;
      }
      case ConsumeStep::kDeclare: {
        amqp_queue_declare_t declare{0, named ? Bytes(c.queue) : amqp_empty_bytes, /*passive=*/0,
                                     /*durable=*/named ? 1 : 0, /*exclusive=*/named ? 0 : 1, /*auto_delete=*/0,
                                     /*nowait=*/0, named ? amqp_table_t{1, &quorum} : amqp_empty_table};
        rc = amqp_send_method(conn, ch, AMQP_QUEUE_DECLARE_METHOD, &declare);
        break;
      }
      case ConsumeStep::kBind: {
        amqp_queue_bind_t bind{0, Bytes(setup.queue), Bytes(c.exchange), Bytes(c.binding_key), /*nowait=*/0,
                               amqp_empty_table};
        rc = amqp_send_method(conn, ch, AMQP_QUEUE_BIND_METHOD, &bind);
        break;
      }
      case ConsumeStep::kConsume: {
        amqp_basic_consume_t consume{0,           Bytes(setup.queue), amqp_empty_bytes, /*no_local=*/0, /*no_ack=*/1,
                                     named ? 0 : 1, /*nowait=*/0,         amqp_empty_table};
        rc = amqp_send_method(conn, ch, AMQP_BASIC_CONSUME_METHOD, &consume);
        break;
      }
      case ConsumeStep::kNone:
        break;
    }
    setup.deadline = std::chrono::steady_clock::now() + s.setup_limit;
    return rc == AMQP_STATUS_OK;
  };
  // Returns false when the connection broke on the way.
  const auto start_consumer = [&](PostedConsumer& posted) -> bool {
    const amqp_channel_t ch = s.AllocateChannel();
    if (ch == 0) {
      posted.done.set_value({ConsumeStep::kChannel, Status::Error("no free channel")});
      return true;
    }
    State::SettingUp& setup = s.setting_up[ch];
    setup.posted = std::move(posted);
    return send_step(ch, setup);
  };
  // The answer to a set-up step on `ch`; false when the connection broke.
  const auto step_answered = [&](amqp_channel_t ch, const amqp_method_t& method) -> bool {
    auto it = s.setting_up.find(ch);
    if (it == s.setting_up.end()) return true;
    State::SettingUp& setup = it->second;
    switch (method.id) {
      case AMQP_CHANNEL_OPEN_OK_METHOD: setup.step = ConsumeStep::kDeclare; break;
      case AMQP_QUEUE_DECLARE_OK_METHOD:
        setup.queue = Text(static_cast<amqp_queue_declare_ok_t*>(method.decoded)->queue);
        setup.step = ConsumeStep::kBind;
        break;
      case AMQP_QUEUE_BIND_OK_METHOD: setup.step = ConsumeStep::kConsume; break;
      case AMQP_BASIC_CONSUME_OK_METHOD: {
        s.active[ch] = std::move(setup.posted.consumer);
        setup.posted.done.set_value({});
        s.setting_up.erase(it);
        return true;
      }
      default: return true;
    }
    return send_step(ch, setup);
  };

  const auto start_publication = [&](PostedPublication& posted) -> bool {
    const Publication& pub = posted.publication;
    const amqp_channel_t ch = s.AllocateChannel();
    if (ch == 0) {
      posted.done.set_value(Status::Error("cannot open a channel: no free channel"));
      return true;
    }
    amqp_channel_open(conn, ch);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      amqp_confirm_select(conn, ch);
      r = amqp_get_rpc_reply(conn);
    }
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      posted.done.set_value(Status::Error("cannot open a channel: " + ReplyText(r)));
      if (ConnectionBroken(r)) return false;
      s.AcknowledgeChannelClose(ch, r);
      return true;
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = Bytes(pub.content_type);
    s.write_limit_ms = pub.deadline.count();
    s.writing_since_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    s.watch_cv.notify_all();
    const int rc = amqp_basic_publish(conn, ch, Bytes(pub.exchange), Bytes(pub.routing_key), /*mandatory=*/0,
                                      /*immediate=*/0, &props, Bytes(pub.body));
    s.writing_since_ns = 0;
    if (rc != AMQP_STATUS_OK) {
      posted.done.set_value(Status::Error(std::string("publish failed: ") + amqp_error_string2(rc)));
      return false;
    }
    s.pending[ch] = State::Pending{std::move(posted.done), std::chrono::steady_clock::now() + pub.deadline};
    return true;
  };

  // Deliveries are assembled frame by frame (deliver, header, bodies), per channel, so
  // frames of other channels may come in between.
  const auto delivery_frame = [&](const amqp_frame_t& frame) {
    auto it = s.assembling.find(frame.channel);
    if (it == s.assembling.end()) return;
    Delivery& d = it->second;
    if (frame.frame_type == AMQP_FRAME_HEADER) {
      d.body_size = frame.payload.properties.body_size;
      d.too_large = d.body_size > s.max_delivery_bytes;
      if (!d.too_large) d.body.reserve(d.body_size);
    } else {
      const amqp_bytes_t& part = frame.payload.body_fragment;
      d.received += part.len;
      if (!d.too_large) d.body.append(static_cast<const char*>(part.bytes), part.len);
    }
    if (d.received < d.body_size) return;
    Delivery done = std::move(d);
    s.assembling.erase(it);
    if (auto c = s.active.find(frame.channel); c != s.active.end() && c->second.on_delivery)
      c->second.on_delivery(std::move(done));
  };

  // Returns false when the connection ended.
  const auto handle = [&](const amqp_frame_t& frame) -> bool {
    if (frame.frame_type == AMQP_FRAME_HEADER || frame.frame_type == AMQP_FRAME_BODY) {
      delivery_frame(frame);
      return true;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) return true;
    const amqp_channel_t ch = frame.channel;
    if (s.setting_up.count(ch) && frame.payload.method.id != AMQP_CHANNEL_CLOSE_METHOD)
      return step_answered(ch, frame.payload.method);
    switch (frame.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_OK_METHOD:
        s.closing_channels.erase(ch);
        return true;
      case AMQP_BASIC_ACK_METHOD:
        settle(ch, Status::Ok(), true);
        return true;
      case AMQP_BASIC_NACK_METHOD:
        settle(ch, Status::Error("the broker refused the message (negative confirm)"), true);
        return true;
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* m = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
        Delivery& d = s.assembling[ch];
        d = Delivery{};
        d.routing_key = Text(m->routing_key);
        d.body_size = SIZE_MAX;  // until the header says
        return true;
      }
      case AMQP_BASIC_CANCEL_METHOD:
        end_consumer(ch, Status::Error("the broker cancelled the consumer"));
        amqp_channel_close(conn, ch, AMQP_REPLY_SUCCESS);
        return true;
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        const Status why = Status::Error("channel closed by the broker: " + std::to_string(m->reply_code) + " " +
                                         Text(m->reply_text));
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (auto setup = s.setting_up.find(ch); setup != s.setting_up.end()) {
          setup->second.posted.done.set_value({setup->second.step, why});
          s.setting_up.erase(setup);
        }
        s.closing_channels.erase(ch);
        settle(ch, why, false);
        s.assembling.erase(ch);
        end_consumer(ch, why);
        return true;
      }
      case AMQP_CONNECTION_BLOCKED_METHOD: {
        auto* m = static_cast<amqp_connection_blocked_t*>(frame.payload.method.decoded);
        if (!s.is_blocked.exchange(true)) s.blocked_since = std::chrono::steady_clock::now();
        if (s.on_flow) s.on_flow(true, Text(m->reason));
        return true;
      }
      case AMQP_CONNECTION_UNBLOCKED_METHOD: {
        if (s.is_blocked.exchange(false)) {
          // The time the broker held the confirms back is not theirs to lose.
          const auto held = std::chrono::steady_clock::now() - s.blocked_since;
          for (auto& [pending_ch, p] : s.pending) p.deadline += held;
        }
        if (s.on_flow) s.on_flow(false, "");
        return true;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        const Status why = Status::Error("connection closed by the broker: " + std::to_string(m->reply_code) + " " +
                                         Text(m->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        end(why, true);
        return false;
      }
      default:
        return true;
    }
  };

  const int sock = amqp_get_sockfd(conn);
  // Frames left over when the last round stopped at its limit (as opposed to running out
  // of whole frames: a partial one waits for the socket like anything else).
  bool frames_left = false;
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.closing) break;
      // Publications may wait here over rounds while the broker blocks them.
      for (auto& p : s.publications) publications.push_back(std::move(p));
      s.publications.clear();
      consumers.swap(s.consumers);
    }
    // Each item leaves the round's queue before it starts, so that a break part-way
    // leaves exactly the unstarted ones for end() to fail.
    while (!consumers.empty()) {
      PostedConsumer c = std::move(consumers.front());
      consumers.pop_front();
      if (!start_consumer(c)) {
        end(Status::Error("connection broken while setting up a consumer"), true);
        return;
      }
    }
    while (!publications.empty() && !s.is_blocked.load()) {
      PostedPublication p = std::move(publications.front());
      publications.pop_front();
      if (!start_publication(p)) {
        end(Status::Error(s.write_stalled.load()
                              ? "connection broken while publishing: the broker took none of it for " +
                                    std::to_string(p.publication.deadline.count()) + " ms"
                              : std::string("connection broken while publishing")),
            true);
        return;
      }
    }

    // Sleep until the broker sends something, work is posted, or the nearest deadline;
    // at most a quarter second, so heartbeats go out on time.
    if (!frames_left && !amqp_frames_enqueued(conn)) {
      auto wait = std::chrono::milliseconds(250);
      const auto now = std::chrono::steady_clock::now();
      if (!s.is_blocked.load())
        for (const auto& [ch, p] : s.pending)
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(p.deadline - now, {})));
      for (const auto& [ch, setup] : s.setting_up)
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(setup.deadline - now, {})));
      pollfd fds[2] = {{sock, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(wait.count()));
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(s.wake_fd, &n, sizeof n);
      }
    }
    frames_left = true;
    for (int i = 0; i < kFramesPerRound; ++i) {
      amqp_frame_t frame;
      timeval now{0, 0};
      const int rc = amqp_simple_wait_frame_noblock(conn, &frame, &now);
      if (rc == AMQP_STATUS_TIMEOUT) {
        frames_left = false;
        break;
      }
      if (rc != AMQP_STATUS_OK) {
        end(Status::Error(amqp_error_string2(rc)), true);
        return;
      }
      if (!handle(frame)) return;
    }
    amqp_maybe_release_buffers(conn);

    const auto now = std::chrono::steady_clock::now();
    std::vector<amqp_channel_t> late;
    for (const auto& [ch, p] : s.pending)
      if (now >= p.deadline && !s.is_blocked.load()) late.push_back(ch);
    for (amqp_channel_t ch : late) settle(ch, Status::Error("no confirm from the broker before the deadline"), true);
    // A set-up step unanswered: that set-up fails (its caller may try again), its channel
    // is closed without waiting, and the connection goes on.
    for (auto it = s.setting_up.begin(); it != s.setting_up.end();) {
      if (now < it->second.deadline) {
        ++it;
        continue;
      }
      it->second.posted.done.set_value(
          {it->second.step, Status::Error("no answer from the broker within " +
                                          std::to_string(s.setup_limit.count()) + " ms")});
      amqp_channel_close_t close{AMQP_REPLY_SUCCESS, amqp_cstring_bytes("set-up timed out"), 0, 0};
      if (amqp_send_method(conn, it->first, AMQP_CHANNEL_CLOSE_METHOD, &close) != AMQP_STATUS_OK) {
        s.setting_up.erase(it);
        end(Status::Error("connection broken while setting up a consumer"), true);
        return;
      }
      s.closing_channels.insert(it->first);
      it = s.setting_up.erase(it);
    }
  }
  // Closed by us: what is still waiting did not go out.
  end(Status::Error("the broker connection was closed"), false);
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
}

}  // namespace varnu::amqp
