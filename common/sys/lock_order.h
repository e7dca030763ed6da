// gRPC's locks are abseil's, and Debian builds abseil with its debug checks on: every lock
// taken is added to a graph of lock orders, kept to report cycles. That bookkeeping costs
// each daemon 1-2 % of its CPU under load and finds nothing for us; it is switched off.
#pragma once

namespace varnu::sys {

// Call at start-up, before threads exist.
void SkipLockOrderGraph();

}  // namespace varnu::sys
