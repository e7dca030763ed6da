/*
 * Keeps a text file of the OPC UA sessions this process holds, so that a later run can close those
 * that outlived it. Decode fills left_ at start, clients report through Changed into held_, and
 * Settle prunes left_; both rewrite the whole file through Save, under the one mutex.
 * CloseLeftSessions drives the clean-up: it prepares a connection, derives the server key, asks
 * for the matching sessions, has the client close them and settles the outcomes. OpenSessionRecord
 * has to come first, as without a record CloseLeftSessions returns at once.
 */
#include "opcua/left_sessions.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/sys/files.h"
#include "opcua/connect.h"
#include "common/base/quote.h"
#include "opcua/server_pin.h"
#include "ua/binary.h"
#include "ua/crypto.h"
#include "ua/node_id.h"

namespace varnu::opcua {
namespace {

using log::Log;

// The longest line a session may take, in base64, and a record of kMaxSessions of them
// with room for the numbers.
constexpr size_t kMaxEncodedText = (SessionRecord::kMaxEncodedSession + 2) / 3 * 4;
constexpr size_t kMaxEncodedKey = (SessionRecord::kMaxServerKey + 2) / 3 * 4;
// Base64 turns 3 bytes into 4 characters, so 2048 bytes become 683 * 4 = 2732. The 64 spare
// characters cover two numbers of up to 19 digits, the separators and the newline, which makes
// 1024 * 5528 = 5660672 bytes in all.
constexpr size_t kMaxRecordBytes = SessionRecord::kMaxSessions * (kMaxEncodedText + kMaxEncodedKey + 64);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decode reads these three fields back in the same order and rejects leftover bytes, so a change
// here needs the same change there.
std::string EncodeSession(const ua::SessionTokens& s) {
  std::string bytes;
  ua::Encoder e(bytes);
  e.NodeId(s.session_id);
  e.NodeId(s.authentication_token);
  e.ByteString(s.server_nonce);
  return bytes;
}

// The nonce is left out because it changes during a session's life; comparing it would make
// Changed add a second entry instead of updating the first.
bool SameSession(const ua::SessionTokens& a, const ua::SessionTokens& b) {
  return a.session_id == b.session_id && a.authentication_token == b.authentication_token;
}

// A count of milliseconds: digits only, no sign.
bool Parse(std::string_view text, int64_t& out) {
  // from_chars accepts a leading minus, hence the separate test for it. A number too large for
  // int64_t sets ec, and "12x" fails because end stops before the x.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && text[0] != '-';
}

}  // namespace

// A server that gets a new certificate gets a new key, so sessions recorded under the old one then
// count as left elsewhere and wait for their timeout.
std::string ServerKey(const std::string& url, const ua::EndpointDescription& endpoint) {
  std::string digest;
  for (unsigned char c : ua::Sha256(endpoint.server_certificate)) digest += fmt::format("{:02x}", c);
  return UrlWithoutUserInfo(url) + "\n" + endpoint.server.application_uri + "\n" + digest;
}

std::string SessionRecord::Encode(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) {
    text += std::to_string(e.left_at_ms) + " " + std::to_string(static_cast<int64_t>(e.session.revised_timeout_ms)) +
            " " + ua::Base64Encode(EncodeSession(e.session));
    // The key contains newlines, which would split the record's line if it were not in base64. An
    // entry without a key gets no fourth field, not even the space, because Decode rejects a
    // present but empty one.
    if (!e.server_key.empty()) text += " " + ua::Base64Encode(e.server_key);
    text += "\n";
  }
  return text;
}

std::vector<SessionRecord::Entry> SessionRecord::Decode(std::string_view text, size_t* skipped) {
  std::deque<Entry> entries;
  size_t bad = 0;
  while (!text.empty()) {
    // A last line without a newline is still read: find then gives npos, and both min calls clamp
    // to the text's size.
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty()) continue;
    // In "0 1200000 AAAA KEY" the spaces a, b and c are at 1, 9 and 14, so the tokens are the 4
    // characters from 10 and the key starts at 15. With no third space c is npos, and substr
    // clamps the oversized length to the end of the line.
    const size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    const size_t c = b == std::string_view::npos ? b : line.find(' ', b + 1);
    const std::string_view tokens = b == std::string_view::npos ? std::string_view() : line.substr(b + 1, c - b - 1);
    const std::string_view key = c == std::string_view::npos ? std::string_view() : line.substr(c + 1);
    int64_t left_at = 0, timeout = 0;
    if (b == std::string_view::npos || !Parse(line.substr(0, a), left_at) || !Parse(line.substr(a + 1, b - a - 1), timeout) ||
        tokens.size() > kMaxEncodedText || key.size() > kMaxEncodedKey) {
      ++bad;
      continue;
    }
    auto bytes = ua::Base64Decode(tokens);
    auto server_key = ua::Base64Decode(key);
    if (!bytes.ok() || !server_key.ok() || (c != std::string_view::npos && server_key->empty())) {
      ++bad;
      continue;
    }
    Entry entry;
    entry.server_key = std::move(server_key).value();
    entry.left_at_ms = left_at;
    entry.session.revised_timeout_ms = static_cast<double>(timeout);
    ua::Decoder d(*bytes);
    // Leftover bytes or a null authentication token also make the line bad: without that token
    // there is nothing to take the session over with.
    if (!d.NodeId(entry.session.session_id) || !d.NodeId(entry.session.authentication_token) ||
        !d.ByteString(entry.session.server_nonce) || d.remaining() != 0 || entry.session.authentication_token.IsNull()) {
      ++bad;
      continue;
    }
    // Of more than kMaxSessions good lines the last ones win; with 1025 the first is dropped.
    if (entries.size() == kMaxSessions) entries.pop_front();
    entries.push_back(std::move(entry));
  }
  if (skipped != nullptr) *skipped = bad;
  return {std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())};
}

SessionRecord::SessionRecord(std::string path, int64_t now_ms, std::string* problem) : path_(std::move(path)) {
  bool missing = false;
  auto text = sys::ReadSmallFile(path_, kMaxRecordBytes, &missing);
  if (!text.ok()) {
    // A missing file is normal on a first run and is not reported; any other read failure is, and
    // both leave the record empty.
    if (!missing && problem != nullptr) *problem = text.status().message();
    return;
  }
  size_t skipped = 0;
  left_ = Decode(*text, &skipped);
  if (skipped > 0 && problem != nullptr) *problem = path_ + ": " + std::to_string(skipped) + " lines that are no session";
  // Zero means the run that held the session never got to say when it ended. Counting the timeout
  // from now can only forget the session late, not while the server may still hold it.
  for (Entry& e : left_)
    if (e.left_at_ms == 0) e.left_at_ms = now_ms;
}

// Returns copies, so the caller can talk to the server without holding the lock that Changed
// needs.
std::vector<ua::SessionTokens> SessionRecord::Left(const std::string& server_key) const {
  std::lock_guard lock(mu_);
  std::vector<ua::SessionTokens> left;
  for (const Entry& e : left_)
    if (!e.server_key.empty() && e.server_key == server_key) left.push_back(e.session);
  return left;
}

// The exact complement of Left: each entry of left_ is counted by one of the two. With an empty
// server_key Left gives nothing and this counts them all.
size_t SessionRecord::LeftElsewhere(const std::string& server_key) const {
  std::lock_guard lock(mu_);
  return std::count_if(left_.begin(), left_.end(),
                       [&](const Entry& e) { return e.server_key.empty() || e.server_key != server_key; });
}

void SessionRecord::Settle(const std::string& server_key, const std::vector<ua::LeftSessionOutcome>& outcomes,
                           int64_t now_ms) {
  std::lock_guard lock(mu_);
  std::vector<Entry> kept;
  size_t asked = 0;  // index into `outcomes`: the entries Left(server_key) gave, in order
  for (Entry& e : left_) {
    bool keep = true;
    if (!e.server_key.empty() && e.server_key == server_key) {
      // Outcomes are matched by position, so they must be in Left's order. An entry without an
      // outcome is kept: with three entries and the outcomes closed and unreachable, the first
      // goes and the other two stay.
      keep = asked >= outcomes.size() || outcomes[asked].kind == ua::LeftSessionOutcome::Kind::kUnreachable;
      ++asked;
    }
    // Applies to entries of every server. A session left at 1000 with a timeout of 1200000 is
    // still kept at 1201000 and dropped at 1201001.
    const bool expired = now_ms - e.left_at_ms > static_cast<int64_t>(e.session.revised_timeout_ms);
    if (keep && !expired) kept.push_back(std::move(e));
  }
  left_ = std::move(kept);
  Save();
}

void SessionRecord::Changed(const ua::SessionTokens& session, bool held, const std::string& server_key) {
  std::lock_guard lock(mu_);
  const auto same = [&](const Entry& e) { return SameSession(e.session, session); };
  auto at = std::find_if(held_.begin(), held_.end(), same);
  if (!held) {
    // A session that was too large to record, or was pushed out by newer ones, is not found here,
    // and the file needs no rewrite.
    if (at == held_.end()) return;
    held_.erase(at);
  } else if (at != held_.end()) {
    at->session = session;  // its newest nonce
  } else {
    // The same limits that Decode applies: a larger entry would be written only to be skipped by
    // the next run.
    if (EncodeSession(session).size() > kMaxEncodedSession || server_key.size() > kMaxServerKey) return;
    // The limit is on both lists together, as they share one file. Earlier runs' sessions give way
    // first; an evicted session stays open and is merely no longer recorded.
    if (left_.size() + held_.size() >= kMaxSessions) {
      if (!left_.empty()) left_.erase(left_.begin());
      else held_.erase(held_.begin());
    }
    held_.push_back(Entry{session, 0, server_key});
  }
  Save();
}

size_t SessionRecord::size() const {
  std::lock_guard lock(mu_);
  return left_.size() + held_.size();
}

void SessionRecord::Save() {
  std::vector<Entry> all = left_;
  all.insert(all.end(), held_.begin(), held_.end());
  // The error code is not looked at: if the directory could not be made, the write below fails and
  // is reported.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  const Status saved = sys::WriteFileAtomically(path_, Encode(all), 0600);
  // Said once when it starts and once when it ends: a full disk would say it at every session.
  if (!saved.ok() && !save_failed_)
    Log().Warnf("[Warn] Could not keep the record of OPC UA sessions (a crash now would leave them on the server): {}",
                saved.message());
  else if (saved.ok() && save_failed_)
    Log().Infof("[Info] The record of OPC UA sessions is kept again");
  save_failed_ = !saved.ok();
}

namespace {
SessionRecord* g_record = nullptr;  // never destroyed: clients on detached threads report to it until the exit
}  // namespace

SessionRecord* OpenSessionRecord(const std::string& service_id) {
  // Only the first call opens a file; later calls return the same record whatever service_id they
  // pass.
  if (g_record == nullptr) {
    std::string problem;
    g_record = new SessionRecord(paths::DataDir() + "opcua/sessions_" + service_id, NowMs(), &problem);
    if (!problem.empty()) Log().Warnf("[Warn] The record of OPC UA sessions an earlier run left: {}", problem);
  }
  return g_record;
}

SessionRecord* Sessions() { return g_record; }

void CloseLeftSessions(const OpcuaConfig& config) {
  SessionRecord* record = Sessions();
  if (record == nullptr || record->size() == 0) return;
  using Kind = ua::LeftSessionOutcome::Kind;
  auto prepared = PrepareConnection(config);
  std::vector<ua::SessionTokens> left;
  std::vector<ua::LeftSessionOutcome> outcomes;
  std::string server_key;  // none while the server cannot be asked: then no session is sent
  if (!prepared.ok()) {
    // One outcome per recorded session lets the counting and the warnings below work as they do
    // after a real attempt. Each carries the reason the connection could not be prepared.
    outcomes.resize(record->size());
    for (ua::LeftSessionOutcome& o : outcomes) o.why = prepared.status();
  } else {
    if (prepared->pin_after) DropStagedPin(prepared->staged_pin);  // this connection pins nothing
    server_key = ServerKey(config.OpcuaOption.URL_OPCUA, *prepared->options.endpoint);
    if (const size_t elsewhere = record->LeftElsewhere(server_key); elsewhere > 0)
      Log().Infof("[Info] {} OPC UA sessions an earlier run left belong to another server than {} (or to an older "
                  "record): they are kept until their timeout, never sent here",
                  elsewhere, RedactUrl(config.OpcuaOption.URL_OPCUA));
    left = record->Left(server_key);
    if (left.empty()) {
      // Nothing to close here, but settling still drops other servers' sessions whose timeout has
      // passed.
      record->Settle(server_key, {}, NowMs());
      return;
    }
  }
  Log().Infof("[Info] Closing {} OPC UA sessions an earlier run left on the server", outcomes.size() + left.size());
  if (!left.empty()) outcomes = ua::Client::CloseLeftSessions(config.OpcuaOption.URL_OPCUA, prepared->options, left);
  // Indexed by the numeric value of Kind, so there is room for the values 0 to 3 only; a further
  // kind needs a larger array.
  size_t count[4] = {};
  // Both point into outcomes, which must therefore stay unchanged until the warnings are logged.
  // Only the first reason of each kind is kept.
  const Status* refused = nullptr;
  const Status* unreachable = nullptr;
  for (const ua::LeftSessionOutcome& o : outcomes) {
    ++count[static_cast<int>(o.kind)];
    if (o.kind == Kind::kRefused && refused == nullptr) refused = &o.why;
    if (o.kind == Kind::kUnreachable && unreachable == nullptr) unreachable = &o.why;
  }
  Log().Infof("[Info] OPC UA sessions an earlier run left: {} closed, {} gone already, {} refused, {} not reached",
              count[static_cast<int>(Kind::kClosed)], count[static_cast<int>(Kind::kGone)],
              count[static_cast<int>(Kind::kRefused)], count[static_cast<int>(Kind::kUnreachable)]);
  if (refused != nullptr)
    Log().Warnf("[Warn] The server would not hand over a session an earlier run left (it keeps it until its "
                "timeout): {}",
                refused->message());
  if (unreachable != nullptr)
    Log().Warnf("[Warn] Sessions an earlier run left stay for the next run to close: {}", unreachable->message());
  // Without a server key the outcomes are mere placeholders and are not passed on. Settle then
  // matches no entry and removes only those past their timeout.
  record->Settle(server_key, server_key.empty() ? std::vector<ua::LeftSessionOutcome>() : outcomes, NowMs());
}

}  // namespace varnu::opcua
