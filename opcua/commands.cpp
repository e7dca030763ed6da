/*
 * Turns a relayed message into calls of the callbacks in CommandHandlers. ProcessData picks a
 * branch by type; each branch decodes the payload, checks its Receiver, then calls the callback if
 * one is set. Nothing is reported to the caller: a payload that does not decode is logged and
 * dropped.
 */
#include "opcua/commands.h"

#include "common/base/quote.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "opcua/readings.h"

namespace varnu::opcua {
namespace {

using log::Log;
using payload::CMD;
using routesgRPC::SendMessage;

// Node lists travel as one number per byte: a large list is many nodes, so it is decoded
// with the limits of a batch rather than of a small record.
const payload::DecodeLimits& CommandLimits() {
  // A local static is built once, on the first call, even if several threads arrive together.
  static const payload::DecodeLimits limits = payload::BatchLimits();
  return limits;
}

void ExecuteCMD(const SendMessage& message, const std::string& service_id, const OpcuaConfig& config,
                const CommandHandlers& h) {
  Log().Debugf("[Debug] Raw CMD payload ({} bytes):\n{}", message.msg().size(), Excerpt(message.msg(), 4096));
  auto cmd = payload::DecodeRecord<CMD>(message.msg(), CommandLimits());
  if (!cmd.ok()) {
    Log().Errorf("Error encoding cmd: {}", cmd.status().message());
    return;
  }
  Log().Debugf("[Debug] Parsed CMD: Receiver={} NodeId={} Value={} DataType={}", Quote(cmd->Receiver),
               Quote(cmd->NodeId), Quote(cmd->Value), Quote(cmd->DataType));
  // Writes are addressed with a prefix, unlike node lists and browse roots: for service_id "line1"
  // this expects "opcua_line1", while the other two branches compare with plain "line1".
  const std::string expected = "opcua_" + service_id;
  if (cmd->Receiver != expected) {
    Log().Debugf("[Debug] Ignoring CMD: Receiver={} does not match {}", Quote(cmd->Receiver), Quote(expected));
    return;
  }
  // The callback returns no result, so the ack below follows whether or not the write succeeded;
  // only an exception from the callback skips it.
  if (h.write) h.write(*cmd);
  SendMessage ack;
  ack.set_type("ack");
  // A single reading still goes out as a list of one.
  ack.set_msg(payload::Encode(std::vector<payload::Data>{Acknowledgement(*cmd, config)}));
  if (h.send) h.send(ack);
}

void ExecuteConfig(const SendMessage& message, const std::string& service_id, const CommandHandlers& h) {
  auto set = payload::DecodeRecord<payload::SetNode>(message.msg(), CommandLimits());
  if (!set.ok()) {
    Log().Errorf("Error encoding config: {}", set.status().message());
    return;
  }
  Log().Debugf("[Debug] Received Config: Receiver: {}", set->Receiver);
  // A list for another instance leaves no trace but the debug line above.
  if (set->Receiver == service_id && h.set_nodes) h.set_nodes(set->Nodes);
}

void ExecuteRootNode(const SendMessage& message, const std::string& service_id, const CommandHandlers& h) {
  auto set = payload::DecodeRecord<payload::SetRootNode>(message.msg(), CommandLimits());
  if (!set.ok()) {
    Log().Errorf("Error encoding rootnode config: {}", set.status().message());
    return;
  }
  Log().Debugf("[Debug] Received Rootnode: Receiver: {} Rootnode: {}", set->Receiver, set->RootNode);
  if (set->Receiver == service_id && h.set_root_node) h.set_root_node(set->RootNode);
}

}  // namespace

// Called after the write callback has returned, so the timestamp is later than the write attempt.
// For a node that is not in the list, MongoId and Path keep their defaults and the reading is
// still returned.
payload::Data Acknowledgement(const CMD& cmd, const OpcuaConfig& config) {
  payload::Data d;
  d.NodeId = cmd.NodeId;
  d.Value = payload::Value::String(cmd.Value);
  // Found under its own spelling or the folded key the file's reader makes of it, or its
  // acknowledgement would carry no datapoint and could never be published.
  if (const NodeMapping* m = FindNodeMapping(config.OpcuaOption.Nodes, cmd.NodeId)) {
    d.MongoId = m->MongoID;
    d.Path = m->Path;
  }
  d.Timestamp = NowUnixMillis();
  return d;
}

// Types are compared exactly, so "CMD" matches no branch. Callbacks run on the caller's thread: a
// slow write delays the return from here.
void ProcessData(const SendMessage& message, const std::string& service_id, const OpcuaConfig& config,
                 const CommandHandlers& handlers) {
  Log().Debugf("[Debug] Processing data: {}", message.type());
  if (message.type() == "config") {
    Log().Debugf("[Debug] Received config");
    ExecuteConfig(message, service_id, handlers);
  } else if (message.type() == "rootnode") {
    Log().Debugf("[Debug] Received rootnode");
    ExecuteRootNode(message, service_id, handlers);
  } else if (message.type() == "cmd") {
    Log().Debugf("[Debug] Received CMD");
    ExecuteCMD(message, service_id, config, handlers);
  }
}

}  // namespace varnu::opcua
