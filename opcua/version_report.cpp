#include "opcua/version_report.h"

#include <nlohmann/json.hpp>

#include <regex>

#include "common/log/logger.h"
#include "opcua/config.h"
#include "opcua/portal.h"

namespace varnu::opcua {

using log::Log;

bool HoldsGatewayUuid(std::string_view gateway_uid) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_search(gateway_uid.begin(), gateway_uid.end(), uuid);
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
  auto answer = CallPortal("PATCH", url, config.Api_key, body.dump());
  if (!answer.ok()) Log().Infof("failed to send request: {}", answer.status().message());
  (void)UpdateConfig([&](OpcuaConfig& current) {
    current.Version = version;
    current.GatewayUID = amqp.GatewayUID;
    return true;
  });
}

}  // namespace varnu::opcua
