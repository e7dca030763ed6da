// The record of the sessions a connector holds: what one run keeps is what the next finds
// left, what closing them came to decides what stays, and a damaged or hostile file costs
// nothing but the sessions it fails to name. (Closing them at a real server: the connector's
// process tests and the client's recovery tests.)
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "opcua/left_sessions.h"
#include "tests/peers/read_file.h"
#include "tests/peers/temp_root.h"

namespace varnu::opcua {
namespace {

using Kind = ua::LeftSessionOutcome::Kind;
using ::testing::HasSubstr;

constexpr int64_t kMinute = 60'000;
// The server sessions are held at (address, application URI, certificate digest).
const std::string kPlc = "opc.tcp://plc-7:4840\nurn:plc:press-7\n0a1b";

ua::SessionTokens Session(uint32_t id, std::string nonce = "nonce-1") {
  ua::SessionTokens s;
  s.session_id = ua::NodeId::Numeric(1, id);
  s.authentication_token.kind = ua::NodeId::Kind::kOpaque;
  s.authentication_token.text = std::string("\x00\xff token ", 9) + std::to_string(id);
  s.server_nonce = std::move(nonce);
  s.revised_timeout_ms = 20 * kMinute;
  s.server_certificate = "not kept: the endpoint has it";
  return s;
}

std::vector<uint32_t> IdsOf(const std::vector<ua::SessionTokens>& sessions) {
  std::vector<uint32_t> ids;
  for (const auto& s : sessions) ids.push_back(s.session_id.numeric);
  return ids;
}

class SessionRecordTest : public ::testing::Test {
 protected:
  testing::TempRoot root_;
  std::string path_ = root_ / "opcua/sessions_3";
};

TEST_F(SessionRecordTest, WhatOneRunHoldsTheNextFindsLeftWithItsNewestNonce) {
  {
    SessionRecord run(path_, 1000);
    EXPECT_TRUE(run.Left(kPlc).empty());
    run.Changed(Session(1), true, kPlc);
    run.Changed(Session(2), true, kPlc);
    run.Changed(Session(3), true, kPlc);
    run.Changed(Session(2, "nonce-2"), true, kPlc);  // activated again after a cut
    run.Changed(Session(3), false, kPlc);            // closed
    run.Changed(Session(9), false, kPlc);            // never held: nothing
    EXPECT_EQ(run.size(), 2u);
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }  // killed here
  SessionRecord next(path_, 5000);
  const std::vector<ua::SessionTokens> left = next.Left(kPlc);
  ASSERT_EQ(IdsOf(left), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(left[0].authentication_token, Session(1).authentication_token);
  EXPECT_EQ(left[1].server_nonce, "nonce-2");
  EXPECT_EQ(left[1].revised_timeout_ms, 20 * kMinute);
  EXPECT_EQ(left[1].server_certificate, "");
  // This run's own sessions go into the same file beside them.
  next.Changed(Session(7), true, kPlc);
  EXPECT_EQ(SessionRecord(path_, 6000).Left(kPlc).size(), 3u);
}

TEST_F(SessionRecordTest, OnlyTheSessionsTheServerCouldNotBeAskedAboutStayUntilTheirTimeout) {
  {
    SessionRecord run(path_, 0);
    for (uint32_t id = 1; id <= 5; ++id) run.Changed(Session(id), true, kPlc);
  }
  {
    SessionRecord next(path_, 10 * kMinute);  // left at 10 min
    next.Settle(kPlc, {{Kind::kClosed, {}}, {Kind::kGone, {}}, {Kind::kRefused, Status::Error("BadIdentityChangeNotSupported")},
                 {Kind::kUnreachable, Status::Error("BadTimeout")}},  // the fifth had no answer at all
                11 * kMinute);
    EXPECT_EQ(IdsOf(next.Left(kPlc)), (std::vector<uint32_t>{4, 5}));
  }
  // The run after keeps when they were left: not before their timeout from then are they given up.
  SessionRecord later(path_, 25 * kMinute);
  EXPECT_EQ(IdsOf(later.Left(kPlc)), (std::vector<uint32_t>{4, 5}));
  later.Settle(kPlc, {{Kind::kUnreachable, {}}, {Kind::kUnreachable, {}}}, 29 * kMinute);
  EXPECT_EQ(later.Left(kPlc).size(), 2u);
  later.Settle(kPlc, {{Kind::kUnreachable, {}}, {Kind::kUnreachable, {}}}, 31 * kMinute);
  EXPECT_TRUE(later.Left(kPlc).empty());
  EXPECT_EQ(testing::ReadFile(path_), "");
}

TEST_F(SessionRecordTest, ADamagedOrHostileFileNamesOnlyTheSessionsItHolds) {
  const std::string good = SessionRecord::Encode({{Session(1), 0, kPlc}});
  const std::string too_long = "0 1200000 " + std::string(2 * SessionRecord::kMaxEncodedSession, 'A') + "\n";
  std::filesystem::create_directories(root_ / "opcua");
  std::ofstream(path_) << "garbage\n"
                       << "0 1200000 AQ*=\n"                // not base64
                       << "0 1200000 AQI=\n"                // not a session
                       << "-5 1200000 00\n"                 // no number
                       << "0 99999999999999999999 00\n"     // a number too large
                       << "0 1200000 " << std::string(8, '#') << "\n"
                       << too_long << good
                       << good.substr(0, good.size() / 2);  // cut off by a crash
  std::string problem;
  SessionRecord record(path_, 1000, &problem);
  EXPECT_EQ(IdsOf(record.Left(kPlc)), std::vector<uint32_t>{1});
  EXPECT_THAT(problem, HasSubstr("8 lines that are no session"));
  EXPECT_EQ(record.LeftElsewhere(kPlc), 0u);

  // No more sessions than the record holds, and none with a token too large to keep.
  for (uint32_t id = 2; id < SessionRecord::kMaxSessions + 10; ++id) record.Changed(Session(id), true, kPlc);
  EXPECT_EQ(record.size(), SessionRecord::kMaxSessions);
  ua::SessionTokens huge = Session(1);
  huge.authentication_token.text.assign(SessionRecord::kMaxEncodedSession, 'x');
  record.Changed(huge, true, kPlc);
  EXPECT_EQ(SessionRecord(path_, 2000).Left(kPlc).size(), SessionRecord::kMaxSessions);

  // A file far beyond what a record can be is not read at all.
  std::ofstream(path_, std::ios::trunc) << std::string(8 << 20, '0');
  problem.clear();
  EXPECT_TRUE(SessionRecord(path_, 3000, &problem).Left(kPlc).empty());
  EXPECT_FALSE(problem.empty());
}

// A session is offered back only to the server it was held at: after `url_opcua` was
// pointed at another PLC, the old PLC's tokens stay in the record until their timeout and
// no other server ever sees them; a line of an older record names no server and is never
// sent either.
TEST_F(SessionRecordTest, SessionsAreOfferedOnlyToTheServerTheyWereHeldAt) {
  const std::string other = "opc.tcp://plc-8:4840\nurn:plc:press-8\n99aa";
  {
    SessionRecord run(path_, 0);
    run.Changed(Session(1), true, kPlc);
    run.Changed(Session(2), true, other);
  }
  std::ofstream(path_, std::ios::app) << SessionRecord::Encode({{Session(3), 0, ""}});  // an older record: no server
  SessionRecord next(path_, kMinute);
  EXPECT_EQ(IdsOf(next.Left(kPlc)), std::vector<uint32_t>{1});
  EXPECT_EQ(IdsOf(next.Left(other)), std::vector<uint32_t>{2});
  EXPECT_TRUE(next.Left("").empty());
  EXPECT_EQ(next.LeftElsewhere(kPlc), 2u);
  // Settling what kPlc's server said leaves the others to their timeout.
  next.Settle(kPlc, {{Kind::kClosed, {}}}, 2 * kMinute);
  EXPECT_TRUE(next.Left(kPlc).empty());
  EXPECT_EQ(next.LeftElsewhere(kPlc), 2u);
  next.Settle(kPlc, {}, 22 * kMinute);
  EXPECT_EQ(next.LeftElsewhere(kPlc), 0u);
  EXPECT_EQ(testing::ReadFile(path_), "");
}

}  // namespace
}  // namespace varnu::opcua
