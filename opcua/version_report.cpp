#include "opcua/version_report.h"

#include <nlohmann/json.hpp>

#include "common/base/ascii.h"
#include "common/log/logger.h"
#include "opcua/config.h"
#include "opcua/portal.h"

namespace varnu::opcua {

using log::Log;

bool HoldsGatewayUuid(std::string_view gateway_uid) {
  // Lower-case 8-4-4-4-12 hex anywhere in the text, found by plain code: the identifier
  // comes from a settings file of any length.
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (gateway_uid.size() < kShape.size()) return false;
  for (size_t from = 0; from + kShape.size() <= gateway_uid.size(); ++from) {
    size_t i = 0;
    while (i < kShape.size() &&
           (kShape[i] == '-' ? gateway_uid[from + i] == '-' : IsAsciiLowerHex(gateway_uid[from + i])))
      ++i;
    if (i == kShape.size()) return true;
  }
  return false;
}

void SetGatewayVersion() {
  Log().Infof("[Info] Setting version");
  AMQPConfig amqp = GlobalAMQPConfig();
  if (amqp.GatewayUID.empty()) amqp = ReadAMQPConfig();
  OpcuaConfig config = *GlobalOPCUAConfig();
  if (amqp.GatewayUID.empty()) {
    if (!config.GatewayUID.empty()) {
      Log().Infof("[Info] Using GatewayUID from OPCUA config as fallback: {}", config.GatewayUID);
      amqp.GatewayUID = config.GatewayUID;
    } else {
      Log().Warnf("[Warn] No GatewayUID found in AMQP config or OPCUA config");
    }
  }
  SetGlobalAMQPConfig(amqp);
  config.GatewayUID = amqp.GatewayUID;
  UpdateGlobalOPCUAConfig([&amqp](OpcuaConfig& current) { current.GatewayUID = amqp.GatewayUID; });
  if (!HoldsGatewayUuid(amqp.GatewayUID)) {
    Log().Warnf("[Warn] Warning gateway UUID is missing or wrong: {}", amqp.GatewayUID);
    Log().Warnf("[Warn] Cannot set gateway version");
    return;
  }
  const std::string version = GetVersion();
  Log().Infof("[Info] SetVersion: {{{} {}}}", amqp.GatewayUID, version);
  nlohmann::ordered_json body;
  body["gatewayuuid"] = amqp.GatewayUID;
  body["version"] = version;
  const std::string url = PortalUrl(config.OpcuaOption, "/api/v1/gateway/gateways/version");
  // The version is what dpkg printed, in whatever bytes: not UTF-8, it is sent with a
  // replacement character rather than ending the process on the writer's exception.
  auto answer = CallPortal("PATCH", url, config.Api_key,
                           body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!answer.ok()) Log().Infof("failed to send request: {}", answer.status().message());
  (void)UpdateConfig([&](OpcuaConfig& current) {
    current.Version = version;
    current.GatewayUID = amqp.GatewayUID;
    return true;
  });
}

}  // namespace varnu::opcua
