// At every start: the installed gateway version, reported for this gateway to the portal
// and written with the settled gateway identifier into the service file.
#pragma once

#include <string_view>

namespace varnu::opcua {

// True when `gateway_uid` holds a UUID in lower-case hexadecimal anywhere in it.
bool HoldsGatewayUuid(std::string_view gateway_uid);

// Never ends the process by itself (only a failed save would).
void SetGatewayVersion();

}  // namespace varnu::opcua
