// The five records that travel as YAML inside SendMessage.msg between the daemons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/payload/value.h"

namespace varnu::payload {

// One reading. `Category` is the buffer's own addition: it is written only when the
// encoder is asked for it (the buffer's GetDataDb answers) and read whenever present.
struct Data {
  std::string NodeId;
  payload::Value Value;
  std::string MongoId;
  int64_t Timestamp = 0;  // Unix milliseconds, connector's wall clock
  std::string Path;
  std::string Category;

  friend bool operator==(const Data&, const Data&) = default;
};

// About how much memory a reading holds, itself included.
inline size_t HeldBytes(const Data& d) {
  return sizeof d - sizeof d.Value + HeldBytes(d.Value) + d.NodeId.capacity() + d.MongoId.capacity() +
         d.Path.capacity() + d.Category.capacity();
}

// One active alarm.
struct FullAlarm {
  int64_t AlarmClassID = 0;
  std::string AlarmClassName;
  std::string RaiseTime;  // RFC 3339, UTC, milliseconds, trailing "Z"
  std::vector<std::string> EventText;
  std::vector<std::string> StateText;
  std::string HostName;
  std::string GatewayUID;

  friend bool operator==(const FullAlarm&, const FullAlarm&) = default;
};

// A write command for the connector "opcua_<Receiver id>".
struct CMD {
  std::string Receiver;
  std::string NodeId;
  std::string Value;
  std::string DataType;

  friend bool operator==(const CMD&, const CMD&) = default;
};

// A node list for one connector. `Nodes` holds raw bytes (the broker's JSON body as it
// arrived) and travels as a sequence of byte values.
struct SetNode {
  std::string Receiver;
  std::string Nodes;

  friend bool operator==(const SetNode&, const SetNode&) = default;
};

// A browse root for one connector.
struct SetRootNode {
  std::string Receiver;
  std::string RootNode;

  friend bool operator==(const SetRootNode&, const SetRootNode&) = default;
};

}  // namespace varnu::payload
