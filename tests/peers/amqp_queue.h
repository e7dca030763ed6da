// A plain rabbitmq-c consumer of the tests' own: one queue (server-named, or a durable one)
// bound to "vrn-box" with the given keys, read with basic.get; it also publishes commands.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnu::testing {

struct QueuedMessage {
  std::string routing_key;
  std::string body;
  std::string content_type;
  amqp_flags_t property_flags = 0;  // which properties the message carries
};

class AmqpQueue {
 public:
  AmqpQueue(int port, const std::vector<std::string>& bindings) : AmqpQueue(port, bindings, "") {}
  // A durable quorum queue called `name` (declared if missing, kept otherwise): whatever
  // the broker confirmed into it survives the broker's restart, transient messages too.
  static AmqpQueue Durable(int port, const std::string& name, const std::vector<std::string>& bindings) {
    return AmqpQueue(port, bindings, name);
  }
  // A queue of the test's own that holds at most `max_length` messages and refuses the
  // next publication (a negative confirm to a publisher that asked for confirms) until
  // one is taken.
  static AmqpQueue Refusing(int port, const std::vector<std::string>& bindings, int max_length) {
    return AmqpQueue(port, bindings, "", max_length);
  }
  AmqpQueue(AmqpQueue&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), queue_(std::move(other.queue_)) {}

 private:
  AmqpQueue(int port, const std::vector<std::string>& bindings, const std::string& durable_name, int max_length = 0) {
    conn_ = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    amqp_socket_open(s, "127.0.0.1", port);
    // Every call waits 10 s at most: a broker that stopped answering (paused, electing a
    // leader) fails the test's read instead of hanging it.
    timeval limit{10, 0};
    amqp_set_rpc_timeout(conn_, &limit);
    amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    amqp_channel_open(conn_, 1);
    amqp_queue_declare_ok_t* q = nullptr;
    if (max_length > 0) {
      amqp_table_entry_t limit[2];
      limit[0].key = amqp_cstring_bytes("x-max-length");
      limit[0].value.kind = AMQP_FIELD_KIND_I32;
      limit[0].value.value.i32 = max_length;
      limit[1].key = amqp_cstring_bytes("x-overflow");
      limit[1].value.kind = AMQP_FIELD_KIND_UTF8;
      limit[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
      const amqp_table_t args{2, limit};
      q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, args);
    } else if (durable_name.empty()) {
      q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    } else {
      amqp_table_entry_t quorum;
      quorum.key = amqp_cstring_bytes("x-queue-type");
      quorum.value.kind = AMQP_FIELD_KIND_UTF8;
      quorum.value.value.bytes = amqp_cstring_bytes("quorum");
      const amqp_table_t args{1, &quorum};
      q = amqp_queue_declare(conn_, 1, amqp_cstring_bytes(durable_name.c_str()), 0, 1, 0, 0, args);
    }
    if (q == nullptr) return;
    queue_ = std::string(static_cast<char*>(q->queue.bytes), q->queue.len);
    for (const auto& key : bindings)
      amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue_.c_str()), amqp_cstring_bytes("vrn-box"),
                      amqp_cstring_bytes(key.c_str()), amqp_empty_table);
  }

 public:
  ~AmqpQueue() {
    if (conn_ == nullptr) return;
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  // The next message, or nothing when the queue is empty. `acknowledged`: taken with a
  // manual acknowledgement sent once it is read whole, so that a message the broker hands
  // out while a node dies is handed out again instead of lost on its way (a ledger's way).
  std::optional<QueuedMessage> Get(bool acknowledged = false) {
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue_.c_str()), acknowledged ? 0 : 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
    const uint64_t tag = ok->delivery_tag;
    QueuedMessage out;
    out.routing_key.assign(static_cast<char*>(ok->routing_key.bytes), ok->routing_key.len);
    amqp_message_t m;
    if (amqp_read_message(conn_, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    out.body.assign(static_cast<char*>(m.body.bytes), m.body.len);
    if (m.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
      out.content_type.assign(static_cast<char*>(m.properties.content_type.bytes), m.properties.content_type.len);
    out.property_flags = m.properties._flags;
    amqp_destroy_message(&m);
    amqp_maybe_release_buffers(conn_);
    if (acknowledged && amqp_basic_ack(conn_, 1, tag, 0) != AMQP_STATUS_OK) return std::nullopt;
    return out;
  }
  // Waits up to `timeout` for the next message.
  std::optional<QueuedMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                    bool acknowledged = false) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto m = Get(acknowledged)) return m;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Publishes `body` to "vrn-box" with `routing_key`, as the broker's owner sends commands.
  bool Publish(const std::string& routing_key, const std::string& body) {
    amqp_basic_properties_t props;
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    return amqp_basic_publish(conn_, 1, amqp_cstring_bytes("vrn-box"), amqp_cstring_bytes(routing_key.c_str()), 0, 0,
                              &props, amqp_cstring_bytes(body.c_str())) == AMQP_STATUS_OK;
  }
  int Purge() {
    auto* r = amqp_queue_purge(conn_, 1, amqp_cstring_bytes(queue_.c_str()));
    return r ? static_cast<int>(r->message_count) : -1;
  }

 private:
  amqp_connection_state_t conn_;
  std::string queue_;
};

}  // namespace varnu::testing
