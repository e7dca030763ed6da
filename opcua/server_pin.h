// The PLC's certificate, pinned on first use, and the one gate every connection passes.
//
// The endpoint list that names the server's certificate comes unauthenticated, so a machine
// in the middle could name its own, or offer no security at all, and receive the user's
// password. The first secured connection of a service pins the certificate it met; from
// then on a connection goes on only over a secured endpoint the settings chose (never a
// fallback, never None) whose certificate is the pinned one. Anything else is refused
// before the first request that carries a secret, naming the pin, what was offered and the
// file to remove to accept a change. A certificate out of its validity or naming another
// application than its endpoint is refused whether pinning is on or not.
//
// Pins live in the connector's state folder, which its unit may always write; a pin that
// cannot be kept there refuses the connection instead of letting it go on unpinned. Pins an
// older version kept beside the service's own certificate are still honoured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "opcua/config.h"
#include "ua/messages.h"

namespace varnu::opcua {

// "<data dir>/opcua/server-<service id>.der": where this service's pin is kept.
std::string PinnedCertificatePath(const OpcuaConfig& config);
// Where an older version kept it: beside the service's own certificate (in the
// configuration folder's pki/ when it has none). Read, never written.
std::string LegacyPinnedCertificatePath(const OpcuaConfig& config);

// "SHA-1 ab:cd:..., SHA-256 01:23:..." of a DER certificate.
std::string Thumbprints(const std::string& der);

// A certificate this service holds pinned, and the file it came from.
struct HeldPin {
  std::string der;
  std::string path;
};
// The pin of `config`'s service: the state folder's, else a legacy one; nothing when none
// is held (or pinning is off). An unreadable pin file is an error, not "no pin".
Result<std::optional<HeldPin>> FindHeldPin(const OpcuaConfig& config);

// Whether a connection may go to the server `endpoint` names, with the pin `held` (none:
// the certificate is pinned after the connection when `pinning`, and `pin_after` says so).
Status CheckServerCertificate(const ua::EndpointDescription& endpoint, const std::optional<HeldPin>& held, bool pinning,
                              bool* pin_after);

// The gate: whether a connection over `chosen` (picked from `offered`, by the settings or,
// when `fell_back`, as the first endpoint because none qualified) may go on for `config`'s
// service. `pin_after` is set when the certificate is to be pinned by this connection.
Status TrustEndpoint(const std::vector<ua::EndpointDescription>& offered, const ua::EndpointDescription& chosen,
                     bool fell_back, const OpcuaConfig& config, bool* pin_after);

// A pin in two steps around the connection: staged before anything is sent (so that a
// folder the connector cannot write refuses the connection while no secret has left), then
// kept once the server proved it holds the certificate's key, or dropped when it did not.
// Each staging has a file of its own (the path it gives), so that connections pinning at
// the same time cannot take each other's.
Result<std::string> StagePin(const std::string& der, const std::string& path);
Status KeepStagedPin(const std::string& der, const std::string& staged, const std::string& path);
void DropStagedPin(const std::string& staged);

}  // namespace varnu::opcua
