/*
 * Turns broker messages into commands for the OPC UA connectors. RegisterOpcuaServices starts a
 * detached thread per binding key, and RegisterRoute on that thread sets up the consumer, whose
 * callbacks fill a RouteQueue, then takes the deliveries out and handles them one by one. The
 * config, rootnode and write handlers check the JSON, encode a payload and send it through the
 * buffer, while the cmd handler restarts a systemd unit. A message that cannot be used is dropped
 * in its handler and the route goes on; what ends a running route is the end of its consumer.
 */
#include "amqp/routes.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "amqp/buffer_client.h"
#include "amqp/config.h"
#include "amqp/exit.h"
#include "amqp/metrics.h"
#include "amqp/publishing.h"
#include "amqp/service_provisioning.h"
#include "common/base/paths.h"
#include "common/base/quote.h"
#include "common/base/json_depth.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "common/sys/process.h"
#include "routes.grpc.pb.h"

namespace varnu::amqp {
namespace {

using json = nlohmann::json;
using log::Log;
using payload::Value;

constexpr auto kRestartLimit = std::chrono::seconds(5);
// What a route holds while its handler is busy (a restart blocks it for up to 5 s).
constexpr size_t kMaxQueuedMessages = 1000;
// Counts message bodies only, not routing keys or other overhead: 64 MiB per route, not for all
// routes together.
constexpr size_t kMaxQueuedBytes = 64u << 20;

// Deliveries of one route, from the connection's owner thread to the route's thread.
class RouteQueue {
 public:
  explicit RouteQueue(std::string key) : key_(std::move(key)) {}
  // Never waits for room, since that would hold up the connection's thread. The newest message is
  // the one dropped; those already queued keep their place. The 1000th message still fits and the
  // 1001st does not, and a body that brings the total to exactly 64 MiB is still taken.
  void Push(Delivery d) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kMaxQueuedMessages || bytes_ + d.body.size() > kMaxQueuedBytes) {
      Log().Errorf("Route {} is behind, dropping a message of {} bytes", key_, d.body.size());
      return;
    }
    // Has to come before the move below, after which the size of d.body can no longer be relied
    // on.
    bytes_ += d.body.size();
    queue_.push_back(std::move(d));
    cv_.notify_one();
  }
  // A lasting flag rather than a queue entry: it takes effect even when the queue is full, and a
  // Pop that starts later still sees it.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_one();
  }
  // The next delivery; nothing once the stream ended and everything was taken.
  std::optional<Delivery> Pop() {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping and after each wake-up, so neither a notification
    // sent before the wait nor a spurious wake-up does harm. An empty queue after this line can
    // only mean that the stream ended.
    cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    Delivery d = std::move(queue_.front());
    queue_.pop_front();
    // Takes off exactly what Push added, as the body is not changed while queued; otherwise the
    // byte limit would drift.
    bytes_ -= d.body.size();
    return d;
  }

 private:
  const std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> queue_;
  // Sum of the body sizes in queue_; guarded by mu_, as are queue_ and ended_.
  size_t bytes_ = 0;
  bool ended_ = false;
};

// The depth is measured on the raw text, so a body nested too deeply is refused before a document
// is built from it. With exceptions off, a syntax error comes back as a discarded value, turned
// into a Status here. The text "null" is valid JSON and passes, so callers have to deal with a
// null document.
Result<json> ParseJson(const std::string& body) {
  if (JsonDepth(body) > kMaxJsonDepth) return Status::Error("json: nested too deeply");
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Status::Error("invalid JSON");
  return doc;
}

std::string TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Signed, unsigned and floating numbers; the remaining kinds of the library do not come out of
    // a successful text parse.
    default: return "number";
  }
}

// For {"nodeIds": 5} this gives "json: cannot unmarshal number into field nodeIds of type array".
Status WrongType(const json& j, const std::string& field, const char* want) {
  return Status::Error("json: cannot unmarshal " + TypeName(j) + " into field " + field + " of type " + want);
}

// Checks a node list the way it must reach the connector: "nodeIds" an array of objects
// with the known keys in their types. Gives the list for the debug line.
Result<std::optional<std::string>> CheckNodeIds(const json& doc) {
  // Success without a list, as opposed to an error: HandleConfig then stops quietly. An empty
  // array is different, it gives "[]" and is sent on.
  if (doc.is_null()) return std::optional<std::string>();
  if (!doc.is_object()) return WrongType(doc, "NodeIds", "object");
  const auto it = doc.find("nodeIds");
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_array()) return WrongType(*it, "nodeIds", "array");
  std::string shown = "[";
  for (const json& node : *it) {
    // Null entries are left out of the check and the debug line only; the connector gets the body
    // as it came, nulls included.
    if (node.is_null()) continue;
    if (!node.is_object()) return WrongType(node, "nodeIds", "object");
    std::string one;
    struct Field {
      const char* key;
      const char* type;
      // A pointer to the type test, so that one loop can check fields of different types.
      bool (json::*is)() const noexcept;
      const char* missing;  // how the debug line shows it when absent
    };
    // The order of this table is the order in the debug line. Keys that are not listed are not
    // looked at, and a namespaceIndex of 2.0 is refused because it is not an integer.
    for (const Field& field : {Field{"namespaceIndex", "int", &json::is_number_integer, ""},
                               Field{"identifierType", "string", &json::is_string, ""},
                               Field{"identifier", "string", &json::is_string, ""},
                               Field{"uid", "string", &json::is_string, ""},
                               Field{"active", "bool", &json::is_boolean, "<nil>"}}) {
      const auto f = node.find(field.key);
      std::string text = field.missing;
      // A null field counts as absent and is not a type error.
      if (f != node.end() && !f->is_null()) {
        if (!((*f).*field.is)()) return WrongType(*f, std::string("nodeIds.") + field.key, field.type);
        text = f->is_string() ? f->get<std::string>() : f->dump();
      }
      one += (one.empty() ? "" : " ") + text;
    }
    // A node with index 2, type "s", identifier "Temp", uid "u1" and active true is shown as "{2 s
    // Temp u1 true}". The size is above 1 once a node follows the opening bracket, which is when a
    // separating space is needed.
    shown += (shown.size() > 1 ? " {" : "{") + one + "}";
  }
  return std::optional<std::string>(shown + "]");
}

// Serves node lists and browse roots alike; the message type only picks the metric label. The
// outcome is counted before the check, so that failures count too, and a failed send is not
// repeated here.
void SetConfig(const routesgRPC::SendMessage& message) {
  auto buffer = ConnectToBuffer();
  auto answer = buffer->SendToOPCUA(message);
  Metrics().Command(message.type() == "rootnode" ? "rootnode" : "config", answer.ok());
  if (!answer.ok()) {
    Log().Errorf("Error sending data to Buffer: {}", answer.status().message());
    return;
  }
  Log().Infof("OPCUA config set");
}

// The same path as SetConfig for a single write, counted under "write"; success leaves no log line
// here.
void ExecuteCMD(const routesgRPC::SendMessage& message) {
  auto buffer = ConnectToBuffer();
  auto answer = buffer->SendToOPCUA(message);
  Metrics().Command("write", answer.ok());
  if (!answer.ok()) {
    Log().Errorf("Error sending CMD to Buffer: {}", answer.status().message());
    Log().Errorf("Error sending cmd");
  }
}

// serviceid is the same for each message, so the service that is meant has to be named inside the
// YAML.
routesgRPC::SendMessage Message(const char* type, std::string yaml) {
  routesgRPC::SendMessage m;
  m.set_serviceid("AMQP");
  m.set_type(type);
  m.set_msg(std::move(yaml));
  return m;
}

// Lists and objects come out empty because only their kind matters: WriteValueText refuses both.
// Integers beyond 2^53 lose precision as doubles, so 9007199254740993 becomes 9007199254740992.
Value ToValue(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return Value::Bool(j.get<bool>());
    case json::value_t::string: return Value::String(j.get<std::string>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return Value::Float(j.get<double>());  // JSON numbers are doubles
    case json::value_t::array: return Value::List();
    case json::value_t::object: return Value::Map();
    default: return Value();
  }
}

using Handler = std::function<void(const Delivery&)>;

// How the broker connection says a set-up step went unanswered.
constexpr char kUnanswered[] = "no answer from the broker within";

// One route: its queue, binding and consumer, then its deliveries in order, one at a time.
void RegisterRoute(std::shared_ptr<BrokerConnection> conn, std::string key, Handler handle,
                   std::shared_ptr<const RouteOptions> options) {
  // Shared with the consumer's callbacks, which may outlive this function when a set-up step is
  // refused and it returns early.
  auto queue = std::make_shared<RouteQueue>(key);
  ConsumeOutcome outcome;
  // The pause sits in the loop's step, so the first attempt starts at once and later ones a second
  // after the last answer. `said` keeps the warning to one per route, however long the retries go
  // on.
  for (bool said = false;; std::this_thread::sleep_for(std::chrono::seconds(1))) {
    // Built anew for each attempt because Consume takes it over by move; the attempts share one
    // queue.
    Consumer consumer{kExchange, key, [queue](Delivery d) { queue->Push(std::move(d)); },
                      [queue](const Status&) { queue->End(); },
                      options->quorum_queues ? RouteQueueName(key) : std::string()};
    outcome = conn->Consume(std::move(consumer)).get();
    // Unanswered is not refused: a quorum queue whose leader is on a node that stopped
    // answering gets one when the cluster declares that node down. The connection is fine,
    // so the set-up is tried again on it rather than counted as a lost broker.
    if (outcome.failed == ConsumeStep::kNone || outcome.status.message().rfind(kUnanswered, 0) != 0) break;
    if (!said)
      Log().Warnf("Route {}: the broker did not answer its set-up ({}); trying again on the same broker", key,
                  outcome.status.message());
    said = true;
  }
  // A refused step ends only this route's thread, with a log line. on_end is not called, as no
  // deliveries had begun, and the other routes carry on.
  switch (outcome.failed) {
    case ConsumeStep::kNone: break;
    case ConsumeStep::kChannel: Log().Errorf("error creating RabbitMQ channel: {}", outcome.status.message()); return;
    case ConsumeStep::kDeclare: Log().Errorf("error declaring queue: {}", outcome.status.message()); return;
    case ConsumeStep::kBind: Log().Errorf("error binding queue: {}", outcome.status.message()); return;
    case ConsumeStep::kConsume: Log().Errorf("Error consume: {}", outcome.status.message()); return;
  }
  ++Metrics().routes;
  Log().Infof("Registered route: {}", key);
  // Deliveries that arrived since the set-up are already waiting in the queue. Pop gives nothing
  // only after End, so leaving this loop means that the consumer is gone.
  while (auto d = queue->Pop()) {
    if (d->too_large) {
      Log().Errorf("Message on {} dropped: its body of {} bytes is above the limit", key, d->body_size);
      continue;
    }
    handle(*d);
  }
  if (options->on_end) {
    options->on_end(key);
    return;
  }
  Log().Errorf("Route closed unexpectedly: {} — restarting", key);
  ExitProcess();
}

}  // namespace

// Takes the words by position: "gw1.opcua_3.write.ns.2.s.Line1.Temp" has "ns", "2" and "s" as
// words 3 to 5 and the identifier from word 6 on, which gives "ns=2;s=Line1.Temp". This needs a
// gateway identifier without dots, since one more dot in front would shift every position.
Result<std::string> NodeIdFromRoutingKey(const std::string& routing_key) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t dot = routing_key.find('.', start);
    if (dot == std::string::npos) {
      words.push_back(routing_key.substr(start));
      break;
    }
    words.push_back(routing_key.substr(start, dot - start));
    start = dot + 1;
  }
  // The binding ends in "#", which in a topic binding also matches no words at all, so keys
  // shorter than this can arrive.
  if (words.size() < 7) return Status::Error("malformed write routing key: " + routing_key);
  // Dots belong to the identifier, so the remaining words are joined again. Empty words were kept
  // by the split, so "A..B" comes back unchanged.
  std::string identifier = words[6];
  for (size_t i = 7; i < words.size(); ++i) identifier += "." + words[i];
  // Reached by a key that ends in a dot after the type, such as "gw1.opcua_3.write.ns.2.s.".
  if (identifier.empty()) return Status::Error("write routing key without identifier: " + routing_key);
  return words[3] + "=" + words[4] + ";" + words[5] + "=" + identifier;
}

std::optional<std::string> WriteValueText(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kBool: return std::string(value.as_bool() ? "true" : "false");
    case Value::Kind::kString: return value.as_string();
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat: {
      const double d = value.kind() == Value::Kind::kFloat ? value.as_float()
                       : value.kind() == Value::Kind::kInt ? static_cast<double>(value.as_int())
                                                           : static_cast<double>(value.as_uint());
      char buf[64];
      // Without a precision, to_chars gives the fewest digits that read back as the same double.
      // The scientific form is made first because its exponent decides which form is returned:
      // 1234.5 is "1.2345e+03", exponent 3, and goes out as "1234.5", while 1000000 stays "1e+06"
      // and 0.00001 stays "1e-05".
      const auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      const std::string scientific(buf, sci.ptr);
      const size_t e = scientific.find('e');
      int exponent = 0;
      // from_chars does not accept a leading plus sign, so a "+" is stepped over; a minus sign is
      // left for it to read.
      std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1),
                      scientific.data() + scientific.size(), exponent);
      if (e != std::string::npos && (exponent < -4 || exponent >= 6)) return scientific;
      // Finite numbers get here only with exponents from -4 to 5, so buf is large enough; 1e300 in
      // this form would need 301 characters.
      const auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, fixed.ptr);
    }
    default: return std::nullopt;
  }
}

void HandleConfig(const std::string& id, const std::string& body) {
  auto doc = ParseJson(body);
  // The parsed document serves only for checking and logging. What is encoded further down is the
  // original body, so fields that CheckNodeIds does not know reach the connector too.
  Result<std::optional<std::string>> nodes = doc.ok() ? CheckNodeIds(*doc) : doc.status();
  if (!nodes.ok()) {
    Log().Errorf("Failed to decode message: {}", nodes.status().message());
    return;
  }
  if (!nodes->has_value()) return;
  Log().Debugf("Incoming config: {}", Excerpt(**nodes));
  Log().Debugf("Seting config for ID: {}", id);
  // The list travels as one YAML number per byte, several times its own size: one whose
  // form exceeds what a message may carry (about 8 MiB of JSON) is refused here, by name,
  // rather than by the transport.
  std::string encoded = payload::Encode(payload::SetNode{id, body});
  if (encoded.size() > payload::kMaxBatchBytes) {
    Log().Errorf("Failed to decode message: a node list of {} bytes takes {} bytes on its way to the connector, above "
                 "the limit of {}",
                 body.size(), encoded.size(), payload::kMaxBatchBytes);
    return;
  }
  SetConfig(Message("config", std::move(encoded)));
}

void HandleRootNode(const std::string& id, const std::string& body) {
  auto doc = ParseJson(body);
  std::string root;
  // From here on doc doubles as the status: a wrong type replaces the document with an error, so
  // the one check below reports syntax and type errors alike. WrongType has built its message
  // before the assignment discards the value it describes.
  if (doc.ok() && !doc->is_null() && !doc->is_object()) doc = WrongType(*doc, "RootNodeConfig", "object");
  if (doc.ok() && doc->is_object()) {
    const auto it = doc->find("rootnode");
    if (it != doc->end() && !it->is_null()) {
      if (it->is_string()) root = it->get<std::string>();
      else doc = WrongType(*it, "rootnode", "string");
    }
  }
  if (!doc.ok()) {
    Log().Errorf("Failed to decode rootnode message: {}", doc.status().message());
    return;
  }
  // A null document, a missing or null "rootnode" and an empty string all end here, so a browse
  // root cannot be cleared this way.
  if (root.empty()) {
    Log().Warnf("Received empty rootnode, ignoring");
    return;
  }
  Log().Debugf("Incoming rootnode: {}", Excerpt(root));
  Log().Debugf("Setting rootnode {} for ID: {}", Excerpt(root), id);
  SetConfig(Message("rootnode", payload::Encode(payload::SetRootNode{id, root})));
}

void HandleRestart(const std::string& id, const std::string& body) {
  // An exact match: "restart" followed by a newline is ignored without a log line, whereas the
  // create route trims its body first.
  if (body != "restart") return;
  Log().Debugf("Received restart for: {}", id);
  auto run = sys::RunProcess({"systemctl", "restart", "varnu-opcua@" + id}, kRestartLimit);
  // run.ok() is tested first because there is an exit code to read only when the run gave a
  // result. A failure to run systemctl and a non-zero exit both count as a failed restart.
  Metrics().Command("restart", run.ok() && run->exit_code == 0);
  if (!run.ok() || run->exit_code != 0) Log().Errorf("Error restarting OPCUA-Service: {}", id);
}

// The node comes from the routing key and the value from the body; the key is checked first, so a
// malformed one is reported whatever the body holds.
void HandleWrite(const std::string& id, const std::string& routing_key, const std::string& body) {
  auto node = NodeIdFromRoutingKey(routing_key);
  if (!node.ok()) {
    Log().Errorf("{}", Excerpt(node.status().message()));
    return;
  }
  auto doc = ParseJson(body);
  Value value;
  std::string data_type;
  if (doc.ok() && !doc->is_null() && !doc->is_object()) doc = WrongType(*doc, "SetValueStr", "object");
  if (doc.ok() && doc->is_object()) {
    // A missing "value" leaves the default Value, which is refused below just as an explicit null
    // is.
    if (const auto v = doc->find("value"); v != doc->end()) value = ToValue(*v);
    if (const auto t = doc->find("dataType"); t != doc->end() && !t->is_null()) {
      if (t->is_string()) data_type = t->get<std::string>();
      else doc = WrongType(*t, "dataType", "string");
    }
  }
  if (!doc.ok()) {
    Log().Debugf("Failed to Convert: {}", doc.status().message());
    return;
  }
  // An empty text is dropped quietly, while false and 0 are real values and go on.
  if (value.kind() == Value::Kind::kString && value.as_string().empty()) return;
  Log().Debugf("Set value: {{{} {}}}", Excerpt(payload::DebugString(value)), Excerpt(data_type));
  const auto text = WriteValueText(value);
  if (!text) {
    // A connector cannot write null, a list or an object: say so rather than send "<nil>".
    Log().Warnf("Write to {} ignored: the value must be a boolean, a number or a text", *node);
    return;
  }
  // For service 3, the key "gw1.opcua_3.write.ns.2.s.Line1.Temp" and the body {"value": 21.5,
  // "dataType": "Double"} give "opcua_3", "ns=2;s=Line1.Temp", "21.5" and "Double". Here the
  // service is named with its "opcua_" prefix, while config and rootnode payloads carry the bare
  // identifier.
  ExecuteCMD(Message("cmd", payload::Encode(payload::CMD{"opcua_" + id, *node, *text, data_type})));
}

std::string RouteQueueName(const std::string& binding_key) { return "varnu-gateway." + binding_key; }

void RegisterOpcuaServices(std::shared_ptr<BrokerConnection> conn, RouteOptions route_options) {
  // Shared because the detached threads go on using the options after this function has returned.
  auto options = std::make_shared<const RouteOptions>(std::move(route_options));
  const auto start_route = [&](std::string key, Handler handle) {
    std::thread(RegisterRoute, conn, std::move(key), std::move(handle), options).detach();
  };
  const std::string gw = GlobalConfig().GatewayUID;
  // Started before the folder is read, so that services can be ordered even when the listing
  // fails.
  start_route(gw + ".opcua.create", [](const Delivery& d) { HandleCreateRequest(d.body); });
  const std::string dir = ServiceConfigDir();
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A listing that broke off part way starts no service routes at all, not even for the names
  // already read.
  if (ec) {
    Log().Errorf("Error crawling dir: open {}: {}", dir, ec.message());
    return;
  }
  // Directory order is unspecified, so sorting makes the start order repeatable. It is text order,
  // with service 10 before service 2.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::optional<std::string> service = paths::ServiceIdOfConfigName(name);
    if (!service) continue;
    const std::string id = *service;
    const std::string prefix = gw + ".opcua_" + id;
    // The handlers capture id by value, as they run long after this loop's variables are gone.
    start_route(prefix + ".config", [id](const Delivery& d) { HandleConfig(id, d.body); });
    // The only service route bound with a wildcard, and the only one whose handler needs the
    // routing key, because the node to write is named there.
    start_route(prefix + ".write.ns.#", [id](const Delivery& d) { HandleWrite(id, d.routing_key, d.body); });
    start_route(prefix + ".cmd", [id](const Delivery& d) { HandleRestart(id, d.body); });
    start_route(prefix + ".rootnode", [id](const Delivery& d) { HandleRootNode(id, d.body); });
  }
}

}  // namespace varnu::amqp
