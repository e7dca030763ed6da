#include "opcua/commands.h"

#include <chrono>

#include "common/base/ascii.h"
#include "common/base/quote.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"

namespace varnu::opcua {
namespace {

using log::Log;
using payload::CMD;
using routesgRPC::SendMessage;

// Node lists travel as one number per byte: a large list is many nodes, so it is decoded
// with the limits of a batch rather than of a small record.
const payload::DecodeLimits& CommandLimits() {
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
  const std::string expected = "opcua_" + service_id;
  if (cmd->Receiver != expected) {
    Log().Debugf("[Debug] Ignoring CMD: Receiver={} does not match {}", Quote(cmd->Receiver), Quote(expected));
    return;
  }
  if (h.write) h.write(*cmd);
  SendMessage ack;
  ack.set_type("ack");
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

payload::Data Acknowledgement(const CMD& cmd, const OpcuaConfig& config) {
  payload::Data d;
  d.NodeId = cmd.NodeId;
  d.Value = payload::Value::String(cmd.Value);
  // The node list's keys are folded to lower case when the file is read: a node written
  // as "ns=2;s=Line1.Speed" is found under its folded key too, or its acknowledgement
  // would carry no datapoint and could never be published.
  const auto& nodes = config.OpcuaOption.Nodes;
  auto it = nodes.find(cmd.NodeId);
  if (it == nodes.end()) {
    it = nodes.find(AsciiLower(cmd.NodeId));
  }
  if (it != nodes.end()) {
    d.MongoId = it->second.MongoID;
    d.Path = it->second.Path;
  }
  d.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return d;
}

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
