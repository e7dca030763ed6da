// How much of what was written to a TCP socket its peer has acknowledged: a write that
// waits while this stands still is waiting for a peer that stopped reading (a broker in
// flow control, paused, or a stalled link), not for a slow one.
#pragma once

#include <cstdint>
#include <optional>

namespace varnu::amqp {

// The bytes the peer of TCP socket `fd` acknowledged so far; none when the kernel does not
// say (not a TCP socket).
std::optional<uint64_t> BytesAcknowledged(int fd);

}  // namespace varnu::amqp
