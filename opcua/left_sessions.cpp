#include "opcua/left_sessions.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <filesystem>

#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/sys/files.h"
#include "opcua/connect.h"
#include "ua/binary.h"
#include "ua/node_id.h"

namespace varnu::opcua {
namespace {

using log::Log;

// The longest line a session may take, in base64, and a record of kMaxSessions of them
// with room for the numbers.
constexpr size_t kMaxEncodedText = (SessionRecord::kMaxEncodedSession + 2) / 3 * 4;
constexpr size_t kMaxRecordBytes = SessionRecord::kMaxSessions * (kMaxEncodedText + 64);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string EncodeSession(const ua::SessionTokens& s) {
  std::string bytes;
  ua::Encoder e(bytes);
  e.NodeId(s.session_id);
  e.NodeId(s.authentication_token);
  e.ByteString(s.server_nonce);
  return bytes;
}

bool SameSession(const ua::SessionTokens& a, const ua::SessionTokens& b) {
  return a.session_id == b.session_id && a.authentication_token == b.authentication_token;
}

// A count of milliseconds: digits only, no sign.
bool Parse(std::string_view text, int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && text[0] != '-';
}

}  // namespace

std::string SessionRecord::Encode(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries)
    text += std::to_string(e.left_at_ms) + " " + std::to_string(static_cast<int64_t>(e.session.revised_timeout_ms)) +
            " " + ua::Base64Encode(EncodeSession(e.session)) + "\n";
  return text;
}

std::vector<SessionRecord::Entry> SessionRecord::Decode(std::string_view text, size_t* skipped) {
  std::deque<Entry> entries;
  size_t bad = 0;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty()) continue;
    const size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    int64_t left_at = 0, timeout = 0;
    if (b == std::string_view::npos || !Parse(line.substr(0, a), left_at) || !Parse(line.substr(a + 1, b - a - 1), timeout) ||
        line.size() - b - 1 > kMaxEncodedText) {
      ++bad;
      continue;
    }
    auto bytes = ua::Base64Decode(line.substr(b + 1));
    if (!bytes.ok()) {
      ++bad;
      continue;
    }
    Entry entry;
    entry.left_at_ms = left_at;
    entry.session.revised_timeout_ms = static_cast<double>(timeout);
    ua::Decoder d(*bytes);
    if (!d.NodeId(entry.session.session_id) || !d.NodeId(entry.session.authentication_token) ||
        !d.ByteString(entry.session.server_nonce) || d.remaining() != 0 || entry.session.authentication_token.IsNull()) {
      ++bad;
      continue;
    }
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
    if (!missing && problem != nullptr) *problem = text.status().message();
    return;
  }
  size_t skipped = 0;
  left_ = Decode(*text, &skipped);
  if (skipped > 0 && problem != nullptr) *problem = path_ + ": " + std::to_string(skipped) + " lines that are no session";
  for (Entry& e : left_)
    if (e.left_at_ms == 0) e.left_at_ms = now_ms;
}

std::vector<ua::SessionTokens> SessionRecord::Left() const {
  std::lock_guard lock(mu_);
  std::vector<ua::SessionTokens> left;
  for (const Entry& e : left_) left.push_back(e.session);
  return left;
}

void SessionRecord::Settle(const std::vector<ua::LeftSessionOutcome>& outcomes, int64_t now_ms) {
  std::lock_guard lock(mu_);
  std::vector<Entry> kept;
  for (size_t i = 0; i < left_.size(); ++i) {
    const bool unreachable = i >= outcomes.size() || outcomes[i].kind == ua::LeftSessionOutcome::Kind::kUnreachable;
    const bool expired = now_ms - left_[i].left_at_ms > static_cast<int64_t>(left_[i].session.revised_timeout_ms);
    if (unreachable && !expired) kept.push_back(std::move(left_[i]));
  }
  left_ = std::move(kept);
  Save();
}

void SessionRecord::Changed(const ua::SessionTokens& session, bool held) {
  std::lock_guard lock(mu_);
  const auto same = [&](const Entry& e) { return SameSession(e.session, session); };
  auto at = std::find_if(held_.begin(), held_.end(), same);
  if (!held) {
    if (at == held_.end()) return;
    held_.erase(at);
  } else if (at != held_.end()) {
    at->session = session;  // its newest nonce
  } else {
    if (EncodeSession(session).size() > kMaxEncodedSession) return;
    if (left_.size() + held_.size() >= kMaxSessions) {
      if (!left_.empty()) left_.erase(left_.begin());
      else held_.erase(held_.begin());
    }
    held_.push_back(Entry{session, 0});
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
  if (record == nullptr) return;
  const std::vector<ua::SessionTokens> left = record->Left();
  if (left.empty()) return;
  Log().Infof("[Info] Closing {} OPC UA sessions an earlier run left on the server", left.size());
  std::vector<ua::LeftSessionOutcome> outcomes(left.size());
  if (auto prepared = PrepareConnection(config); !prepared.ok()) {
    for (ua::LeftSessionOutcome& o : outcomes) o.why = prepared.status();
  } else {
    outcomes = ua::Client::CloseLeftSessions(config.OpcuaOption.URL_OPCUA, prepared->options, left);
  }
  using Kind = ua::LeftSessionOutcome::Kind;
  size_t count[4] = {};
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
  record->Settle(outcomes, NowMs());
}

}  // namespace varnu::opcua
