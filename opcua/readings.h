// What interval reading and monitoring share: how an OPC UA value becomes the value of a
// reading, which node-map entry a node's readings carry, and how readings are cut into
// "data" messages the buffer accepts.
//
// Values keep their own type where YAML has one: booleans, integers (64-bit unsigned ones
// too) and floating-point numbers as such (a Float as the shortest decimal that reads back
// as the same Float, so 0.1f is 0.1); texts, XML elements and localized texts (their text)
// as strings; a DateTime as RFC 3339 in UTC with as many fractional digits as it has
// (at most seven, 100 ns), the OPC UA minimum and maximum as 1601-01-01T00:00:00Z and
// 9999-12-31T23:59:59Z; a Guid in its 8-4-4-4-12 form; a ByteString in base64; a NodeId
// and ExpandedNodeId in their text form; a StatusCode as its numeric code; a QualifiedName
// as "ns:name" ("name" in namespace 0). Arrays are sequences, matrices sequences of
// sequences (the last dimension innermost), a null text or byte string null. Structures
// (ExtensionObject) and the nested DataValue and DiagnosticInfo have no YAML form the
// readers downstream could use: such a value gives an error and no reading.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/payload/records.h"
#include "opcua/config.h"
#include "routes.pb.h"
#include "ua/types.h"

namespace varnu::opcua {

Result<payload::Value> ReadingValue(const ua::Variant& value);

// The node-map entry of a node, looked up under its identifier as given and then in lower
// case (the file's keys are read folded to lower case); null when neither is there. The
// key it was found under is stored in `*key` when given.
const NodeMapping* FindNodeMapping(const std::map<std::string, NodeMapping>& nodes, const std::string& node_id,
                                   std::string* key = nullptr);

// The connector's wall clock in Unix milliseconds: the timestamp of every reading.
int64_t NowUnixMillis();

// A "data" message and the number of readings it carries.
struct DataMessage {
  routesgRPC::SendMessage message;
  size_t readings = 0;
};
// "data" messages of `service_id` holding `readings` in order: one message, or several when
// one would exceed the size every buffer accepts. A single reading above that size cannot
// travel and is left out, with an error line.
std::vector<DataMessage> DataMessages(const std::string& service_id, std::span<const payload::Data> readings);
// The error line of a reading of `node_id` whose `bytes` are more than a message may carry.
void LogReadingTooLarge(const std::string& node_id, size_t bytes);

}  // namespace varnu::opcua
