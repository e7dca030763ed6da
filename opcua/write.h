// A write command: the value text converted to the named OPC UA type, written to the
// node's Value attribute over a connection of its own, the outcome only logged.
#pragma once

#include <string>

#include "common/base/status.h"
#include "common/payload/records.h"
#include "opcua/config.h"
#include "ua/types.h"

namespace varnu::opcua {

// "Int16", "bool", "DateTime", ...: the value as that type; an error names the type and why
// ("error converting to Int16: parsing \"40000\": value out of range", "unsupported
// datatype: SByte").
Result<ua::Variant> IdentifyValueType(const std::string& value, const std::string& data_type);

// Connects (a failure ends the process), writes, logs, closes.
void WriteDataToOPCUA(const payload::CMD& cmd, const OpcuaConfig& config);

}  // namespace varnu::opcua
