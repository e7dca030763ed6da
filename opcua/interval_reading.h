// Interval reading: one reader per session polls all of the session's nodes with one Read
// request per tick of its cron schedule, turns the good results into readings and hands
// them, one "data" message per tick, to a sender that passes them to every buffer.
//
// A tick that comes while the previous read still runs is skipped (with a warning), and a
// tick whose message finds 64 messages still waiting for the buffers is dropped (with a
// warning): a slow buffer costs readings, never read cycles. A read that fails because the
// session or channel broke is retried after 0, 50, 100, 200 and 400 ms (the client's own
// recovery acts meanwhile), then, at most once every 15 s, on a new connection; a
// connection that cannot be made keeps the old client for the next attempt.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/payload/records.h"
#include "common/sys/signals.h"
#include "opcua/config.h"
#include "opcua/sessions.h"
#include "routes.pb.h"
#include "ua/client.h"

namespace varnu::opcua {

// Hands a message to every buffer and returns when each took it (true) or one gave up; a
// buffer that cannot take it now is asked again until `keep_trying` is stopped (a default
// token: once).
using SendToServices = std::function<bool(const routesgRPC::SendMessage&, std::stop_token keep_trying)>;

// A session or channel failure that a retry or a new connection can mend (by the error's
// text: end of stream, time-outs, session and secure-channel status codes).
bool IsRecoverableSessionErr(const Status& error);
// The wait before attempt `attempt` (1 to 5) of a read retried after a recoverable error.
std::chrono::milliseconds RetryDelay(int attempt);

// The nodes of one session to read, in session order: those whose identifier parses.
struct ReadList {
  std::vector<ua::ReadValueId> items;
  std::vector<std::string> ids;  // each item's identifier in text form
};
ReadList GetValueIds(const Session& session);

struct ReadOutcome {
  std::vector<payload::Data> readings;
  // Results that were not Good or carried no value, by their place in the read list.
  std::vector<size_t> missed;
};
// The readings of one Read's results (`results[i]` answers `list.items[i]`), stamped `now`:
// good results of nodes in the node map (as given, then lower case), under the key they
// were found by.
ReadOutcome ReadingsFromResults(const ReadList& list, const std::vector<ua::DataValue>& results,
                                const std::map<std::string, NodeMapping>& nodes, int64_t now);

// Runs one reader until `stop` is requested, then lets a running read finish, gives the
// sender 10 s to flush and closes the connection. `ready` is raised once the schedule runs,
// or when the schedule is rejected (the reader then returns at once and reads nothing).
// A failure to connect at start ends the process.
void ReadOPCUA(std::stop_token stop, const Session& session, std::shared_ptr<const OpcuaConfig> config,
               const SendToServices& send, sys::Notification& ready);

}  // namespace varnu::opcua
