// The PLC's certificate, pinned on first use. The endpoint list that names the server's
// certificate comes unauthenticated, so a machine in the middle could name its own and
// receive the user's password. The first secured connection of a service stores the
// certificate it met; later ones refuse any other, naming both and the file to remove to
// accept a new one. A certificate out of its validity or naming another application than
// its endpoint is refused whether pinning is on or not.
#pragma once

#include <string>

#include "common/base/status.h"
#include "opcua/config.h"
#include "ua/messages.h"

namespace varnu::opcua {

// Beside the service's own certificate (in the configuration folder's pki/ when it has
// none): server-<service id>.der.
std::string PinnedCertificatePath(const OpcuaConfig& config);

// "SHA-1 ab:cd:..., SHA-256 01:23:..." of a DER certificate.
std::string Thumbprints(const std::string& der);

// Whether a secure connection may go to the server `endpoint` names. `pin_after` is set
// when nothing is pinned yet and the certificate should be once the connection succeeds.
Status CheckServerCertificate(const ua::EndpointDescription& endpoint, const std::string& pin_path, bool pinning,
                              bool* pin_after);
// Stores `der` at `path` (0644: a public certificate) and logs its thumbprints.
Status PinServerCertificate(const std::string& der, const std::string& path);

}  // namespace varnu::opcua
