// Browse for many nodes at once against a scripted server: continuation points of one
// round followed together, a node the server had no continuation point left for browsed
// alone afterwards, a node past its reference cap given back and reported as Browse does,
// and nodes past the request's budget given back and left unanswered.
#include <gmock/gmock.h>

#include <map>
#include <mutex>

#include "tests/peers/raw_opcua_server.h"
#include "ua/client.h"
#include "ua/node_id.h"

namespace varnu::ua {
namespace {

using testing::RawOpcuaServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A result with `n` references to <name>.0 .. <name>.<n-1>, and a continuation point.
void EncodeResult(Encoder& e, uint32_t status, const std::string& point, const std::string& name, int n) {
  e.UInt32(status);
  e.ByteString(point);
  e.Int32(n);
  for (int i = 0; i < n; ++i) {
    e.NodeId(NodeId::Numeric(0, 35));
    e.Boolean(true);
    e.ExpandedNodeId({NodeId::Text(1, name + "." + std::to_string(i))});
    e.QualifiedName({1, String{name}});
    e.LocalizedText({std::nullopt, name});
    e.Int32(1);
    e.ExpandedNodeId({NodeId::Numeric(0, 61)});
  }
}

// The identifiers the nodes of one Browse request name, in order.
std::vector<std::string> BrowsedNodes(const RawOpcuaServer::Request& r) {
  std::vector<std::string> out;
  for (const BrowseDescription& b : RawOpcuaServer::BrowseDescriptionsOf(r)) out.push_back(b.node.text);
  return out;
}

TEST(BrowseMany, ContinuationPointsAreFollowedTogetherAndANodeWithoutOneIsBrowsedAlone) {
  RawOpcuaServer server;
  ASSERT_TRUE(server.ready());
  std::mutex mu;
  std::vector<std::vector<std::string>> browses;
  std::vector<bool> next_released;
  // A: 2 references and a point, then 1 more; B: no point left for it, alone it has 3;
  // C: 1 reference; D: 4 references a round for ever (past a cap of 6: given back).
  server.Handle(encoding_id::kBrowseRequest, [&](const RawOpcuaServer::Request& r) {
    const std::vector<std::string> nodes = BrowsedNodes(r);
    {
      std::lock_guard lock(mu);
      browses.push_back(nodes);
    }
    return RawOpcuaServer::Answer{encoding_id::kBrowseResponse, RawOpcuaServer::Encoded([&](Encoder& e) {
                                    e.Int32(static_cast<int32_t>(nodes.size()));
                                    for (const std::string& n : nodes) {
                                      if (n == "A") EncodeResult(e, 0, "cp-A", "A", 2);
                                      if (n == "B" && nodes.size() > 1)
                                        EncodeResult(e, StatusCode::kBadNoContinuationPoints, "", "B", 0);
                                      if (n == "B" && nodes.size() == 1) EncodeResult(e, 0, "", "B", 3);
                                      if (n == "C") EncodeResult(e, 0, "", "C", 1);
                                      if (n == "D") EncodeResult(e, 0, "cp-D", "D", 4);
                                    }
                                    e.Int32(-1);
                                  })};
  });
  server.Handle(encoding_id::kBrowseNextRequest, [&](const RawOpcuaServer::Request& r) {
    Decoder d(r.body);
    bool release = false;
    size_t n = 0;
    std::vector<std::string> points;
    if (d.Boolean(release) && d.ArrayLength(n))
      for (size_t i = 0; i < n; ++i) {
        std::string p;
        if (d.ByteString(p)) points.push_back(p);
      }
    {
      std::lock_guard lock(mu);
      next_released.push_back(release);
    }
    return RawOpcuaServer::Answer{encoding_id::kBrowseNextResponse, RawOpcuaServer::Encoded([&](Encoder& e) {
                                    e.Int32(release ? 0 : static_cast<int32_t>(points.size()));
                                    if (!release)
                                      for (const std::string& p : points) {
                                        if (p == "cp-A") EncodeResult(e, 0, "", "A2", 1);
                                        if (p == "cp-D") EncodeResult(e, 0, "cp-D", "D", 4);
                                      }
                                    e.Int32(-1);
                                  })};
  });
  auto client = Client::Connect(server.url());
  ASSERT_TRUE(client.ok()) << client.status().message();
  std::vector<BrowseDescription> nodes;
  for (const char* n : {"A", "B", "C", "D"}) {
    BrowseDescription d;
    d.node = NodeId::Text(1, n);
    nodes.push_back(d);
  }
  size_t calls = 0;
  const auto results = (*client)->BrowseMany(nodes, 6, 1000, &calls);
  ASSERT_EQ(results.size(), 4u);
  const auto targets = [](const Client::BrowseAnswer& r) {
    std::vector<std::string> out;
    if (r && r->ok())
      for (const ReferenceDescription& d : **r) out.push_back(d.node.node.text);
    return out;
  };
  EXPECT_THAT(targets(results[0]), ElementsAre("A.0", "A.1", "A2.0"));
  EXPECT_THAT(targets(results[1]), ElementsAre("B.0", "B.1", "B.2"));
  EXPECT_THAT(targets(results[2]), ElementsAre("C.0"));
  ASSERT_TRUE(results[3] && !results[3]->ok());
  EXPECT_THAT(results[3]->status().message(),
              HasSubstr("Browse: BadTooManyOperations: more than 6 references of one node"));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(browses, ElementsAre(std::vector<std::string>{"A", "B", "C", "D"}, std::vector<std::string>{"B"}));
    // One round for A's and D's points together, D's given back when it passed its cap.
    EXPECT_THAT(next_released, ElementsAre(false, true));
    EXPECT_EQ(calls, 4u);
    browses.clear();
    next_released.clear();
  }

  // A request that may hold 3 references: C's fits; D's 4 do not (its point is given back),
  // nor A's third nor B's three: those are left for the caller to ask for alone.
  const auto budgeted = (*client)->BrowseMany(nodes, 6, 3);
  EXPECT_FALSE(budgeted[0].has_value());
  EXPECT_FALSE(budgeted[1].has_value());
  EXPECT_THAT(targets(budgeted[2]), ElementsAre("C.0"));
  EXPECT_FALSE(budgeted[3].has_value());
  std::lock_guard lock(mu);
  EXPECT_THAT(next_released, ElementsAre(true, false));
}

}  // namespace
}  // namespace varnu::ua
