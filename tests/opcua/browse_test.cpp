// The browse against the node-opcua test server (what is listed, in which order, with which
// paths, parents and data types; depth and visit limits; a node reached twice), and the
// pieces around it: identifier types, ObjectIds, the comparison with the stored list, the
// request bodies and the reading of the portal's answer.
#include "opcua/browse.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "tests/peers/http_recorder.h"
#include "tests/peers/opcua_fixture.h"
#include "tests/peers/portal.h"
#include "tests/peers/raw_opcua_server.h"
#include "ua/node_id.h"

namespace varnu::opcua {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests of this fixture share one server. Tree opens a client of its own per call, so two
// listings made through it do not share a session.
class Browse : public testing::SharedOpcuaServer {
 protected:
  // A failed connect or browse is recorded as a test failure but does not end the test: the caller
  // gets an empty list and must check for that before it indexes. The root text is parsed without
  // a check, so it must be a well-formed node id.
  std::vector<NodeDef> Tree(const std::string& root, BrowseLimits limits = {}, BrowseCounts* counts = nullptr) {
    auto client = ua::Client::Connect(server_->url());
    EXPECT_TRUE(client.ok()) << client.status().message();
    if (!client.ok()) return {};
    auto tree = BrowseTree(**client, *ua::ParseNodeId(root), limits, counts);
    EXPECT_TRUE(tree.ok()) << tree.status().message();
    return tree.ok() ? *tree : std::vector<NodeDef>{};
  }
  // The pointer leads into the caller's vector, so it holds only while that vector lives
  // unchanged. A path that is not listed gives null, which callers must rule out before they read
  // through it.
  static const NodeDef* Find(const std::vector<NodeDef>& tree, const std::string& path) {
    for (const NodeDef& d : tree)
      if (d.path == path) return &d;
    return nullptr;
  }
};

TEST_F(Browse, ObjectsAndVariablesDepthFirstWithPathsParentsAndPortalTypes) {
  const std::vector<NodeDef> tree = Tree("ns=1;s=Provision");
  ASSERT_FALSE(tree.empty());
  std::vector<std::string> paths;
  for (const NodeDef& d : tree) paths.push_back(d.path);
  // ElementsAre compares the order too: Line1 is finished with its four variables before D1
  // begins, and CurrentTime, a direct child of the root, comes only after the whole D chain.
  // Leaf10 and D10 both lie ten steps below Provision.
  EXPECT_THAT(paths, ElementsAre("Provision", "Provision/Line1", "Provision/Line1/Speed", "Provision/Line1/Count",
                                 "Provision/Line1/Level", "Provision/Line1/Offset", "Provision/D1", "Provision/D1/D2",
                                 "Provision/D1/D2/D3", "Provision/D1/D2/D3/D4", "Provision/D1/D2/D3/D4/D5",
                                 "Provision/D1/D2/D3/D4/D5/D6", "Provision/D1/D2/D3/D4/D5/D6/D7",
                                 "Provision/D1/D2/D3/D4/D5/D6/D7/D8", "Provision/D1/D2/D3/D4/D5/D6/D7/D8/D9",
                                 "Provision/D1/D2/D3/D4/D5/D6/D7/D8/D9/Leaf10",
                                 "Provision/D1/D2/D3/D4/D5/D6/D7/D8/D9/D10", "Provision/CurrentTime"));
  const NodeDef& root = tree[0];
  // The root comes first and has neither a parent id nor a parent path, even though the server may
  // well hold nodes above it: the listing starts at the node asked for.
  EXPECT_TRUE(root.parent_id.empty());
  EXPECT_EQ(root.parent_path, "");
  EXPECT_EQ(root.node_class, 1);
  const NodeDef* line = Find(tree, "Provision/Line1");
  const NodeDef* speed = Find(tree, "Provision/Line1/Speed");
  ASSERT_TRUE(line && speed);
  // Parents are linked by the ObjectIds made for this listing, not by the server's node ids, so a
  // child's parent_id must equal the id of an entry in the same vector.
  EXPECT_EQ(line->parent_id, root.id);
  EXPECT_EQ(speed->parent_id, line->id);
  EXPECT_EQ(speed->parent_path, "Provision/Line1");
  EXPECT_EQ(speed->node_class, 2);
  EXPECT_EQ(ua::ToString(speed->node), "ns=1;s=Provision.Line1.Speed");
  // An empty type is a valid result in two cases: Line1 is an object and has no value, while
  // Offset is a variable that is listed although no type is given for it.
  const struct {
    const char* path;
    const char* type;
  } types[] = {{"Provision/Line1/Speed", "Double"}, {"Provision/Line1/Count", "Int32"},
               {"Provision/Line1/Level", "UInt16"}, {"Provision/Line1/Offset", ""},
               {"Provision/CurrentTime", "DateTime"}, {"Provision/Line1", ""}};
  for (const auto& t : types) {
    const NodeDef* d = Find(tree, t.path);
    ASSERT_TRUE(d) << t.path;
    EXPECT_EQ(d->data_type, t.type) << t.path;
  }
  // The set drops duplicates, so two nodes with the same id would leave it smaller than the
  // listing.
  std::set<std::string> ids;
  for (const NodeDef& d : tree) ids.insert(d.id.Hex());
  EXPECT_EQ(ids.size(), tree.size()) << "every listed node has an id of its own";
}

// Shared is organized by A, by B and by Twice itself, and B organizes Twice again: each
// node is listed once, under the first path the walk finds, so that the listing agrees
// with a node map of one entry per node.
TEST_F(Browse, ANodeReachedSeveralWaysIsListedOnceAndTheWalkIsBounded) {
  const std::vector<NodeDef> twice = Tree("ns=1;s=Twice");
  std::vector<std::string> paths;
  for (const NodeDef& d : twice) paths.push_back(d.path);
  // Shared stands directly under Twice because that is the first path found; it must not come
  // again below A or B. Twice, organized by B, must not start a second round.
  EXPECT_THAT(paths, ElementsAre("Twice", "Twice/Shared", "Twice/A", "Twice/B"));
  bool changed = true;
  const std::map<std::string, NodeMapping> nodes = ValidateNodes(twice, {}, &changed);
  // The map has one entry per node id, so a node listed twice would make it smaller than the
  // listing.
  EXPECT_EQ(nodes.size(), twice.size());
  // The comma runs the comparison first and hands only the flag to the check. Nothing resets the
  // flag in between, so ValidateNodes itself has to write false when it finds no difference.
  EXPECT_FALSE((ValidateNodes(twice, nodes, &changed), changed)) << "the same tree again is no change";

  auto client = ua::Client::Connect(server_->url());
  ASSERT_TRUE(client.ok());
  // The limits are 10 levels and 5 visits. Provision lists 18 nodes, so the walk must pass the
  // second limit, and it has to end in an error rather than return the first five as if they were
  // the whole tree.
  auto bounded = BrowseTree(**client, *ua::ParseNodeId("ns=1;s=Provision"), {10, 5});
  ASSERT_FALSE(bounded.ok());
  EXPECT_THAT(bounded.status().message(), HasSubstr("more than 5 nodes visited"));
  auto missing = BrowseTree(**client, *ua::ParseNodeId("ns=1;s=NoSuchNode"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(), HasSubstr("BadNodeIdUnknown"));
}

// What the portal and the service file get of a listing, with each parent named by its
// path: the ObjectIds are new in every walk.
std::vector<std::string> Comparable(const Result<std::vector<NodeDef>>& tree) {
  // An error becomes a line of text, so two walks that fail can be compared as well and must fail
  // with the same message.
  if (!tree.ok()) return {"error: " + tree.status().message()};
  std::map<std::string, std::string> path_of_id;
  // The paths are gathered in a pass of their own, so a parent can be named wherever it stands in
  // the listing. A parent id that belongs to no entry comes out as an empty text, which differs
  // from the dash of a node without a parent.
  for (const NodeDef& d : *tree) path_of_id[d.id.Hex()] = d.path;
  std::vector<std::string> out;
  for (const NodeDef& d : *tree)
    out.push_back(ua::ToString(d.node) + " class " + std::to_string(d.node_class) + " name " + d.browse_name + " type " +
                  d.data_type + " path " + d.path + " parent " + d.parent_path + " parent id of " +
                  (d.parent_id.empty() ? "-" : path_of_id[d.parent_id.Hex()]));
  return out;
}

// The batched walk gives exactly what the walk of one request at a time gives, on every
// tree of the test server (nodes reached twice, a reference back up, a variable that
// cannot be read, twelve levels, a derived data type, 5000 variables) and at its limits,
// in far fewer requests.
TEST_F(Browse, TheBatchedWalkEqualsTheWalkOfOneRequestAtATime) {
  auto client = ua::Client::Connect(server_->url());
  ASSERT_TRUE(client.ok()) << client.status().message();
  // Limits left out keep their defaults, so {3} sets only the level. The cases with 5 visits and
  // with NoSuchNode make both walks fail, which holds the batched one to the same error text and
  // the same counts up to that point.
  const struct {
    const char* root;
    BrowseLimits limits;
  } cases[] = {
      {"ns=1;s=Provision", {}}, {"ns=1;s=Twice", {}},          {"ns=1;s=Guarded", {}},
      {"ns=1;s=Deep", {}},      {"ns=1;s=Types", {}},          {"ns=1;s=Plant", {}},
      {"ns=1;s=Deep", {3}},     {"ns=1;s=Provision", {10, 5}}, {"ns=1;s=NoSuchNode", {}},
      {"i=85", {4, 20000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " level " + std::to_string(c.limits.max_level) + " visits " +
                 std::to_string(c.limits.max_visits));
    BrowseCounts one_counts, batched_counts;
    const auto one = BrowseTreeOneByOne(**client, *ua::ParseNodeId(c.root), c.limits, &one_counts);
    const auto batched = BrowseTree(**client, *ua::ParseNodeId(c.root), c.limits, &batched_counts);
    EXPECT_EQ(Comparable(batched), Comparable(one));
    // Visits and references measure how much of the tree was walked, so they must agree; reads and
    // browses count requests and are meant to differ.
    EXPECT_EQ(batched_counts.visits, one_counts.visits);
    EXPECT_EQ(batched_counts.references, one_counts.references);
    if (std::string(c.root) == "ns=1;s=Plant") {
      EXPECT_GT(one->size(), 6000u);
      // The quotient is the bound the batched walk has to stay under: if 12000 requests were
      // needed one by one, it may use at most 599.
      EXPECT_LT(batched_counts.reads + batched_counts.browses, (one_counts.reads + one_counts.browses) / 20);
      std::printf("walk of %zu nodes: %zu requests one by one, %zu batched\n", one->size(),
                  one_counts.reads + one_counts.browses, batched_counts.reads + batched_counts.browses);
    }
  }
}

// A PLC that states the limits embedded stacks do (100 nodes per Read and per Browse, 5
// continuation points per session) lists exactly what a server without them lists, and
// still gets many nodes per Browse: its continuation points do not shrink the batches.
TEST_F(Browse, AServerWithOperationLimitsAndFewContinuationPointsListsTheSame) {
  // This server belongs to the test alone, since the limits would change what the tests on the
  // shared server see.
  testing::OpcuaServer limited(0, 0, "read=100,browse=100,cp=5");
  ASSERT_TRUE(limited.ready()) << limited.output();
  auto plain = ua::Client::Connect(server_->url());
  auto client = ua::Client::Connect(limited.url());
  ASSERT_TRUE(plain.ok() && client.ok());
  // The limits must have reached the client, or the equal listings below would say nothing about
  // how it keeps to them.
  EXPECT_EQ((*client)->stated_limits().of(ua::Operation::kRead), 100u);
  EXPECT_EQ((*client)->stated_limits().browse_continuation_points, 5u);
  for (const char* root : {"ns=1;s=Plant", "ns=1;s=Provision", "ns=1;s=Twice"}) {
    SCOPED_TRACE(root);
    BrowseCounts counts;
    const auto listed = BrowseTree(**client, *ua::ParseNodeId(root), {}, &counts);
    EXPECT_EQ(Comparable(listed), Comparable(BrowseTree(**plain, *ua::ParseNodeId(root))));
    if (std::string(root) == "ns=1;s=Plant") {
      ASSERT_TRUE(listed.ok());
      EXPECT_GT(listed->size(), 6000u);
      // Asks for more than 20 listed nodes per Browse on average. With 6001 nodes the bound is 300
      // requests; batches cut down to the 5 continuation points would need 1201 to browse them
      // once each.
      EXPECT_LT(counts.browses, listed->size() / 20) << counts.browses << " Browse requests";
    }
  }
  // The right listing could also come about through refused requests and a retry. This asks that
  // the server's output shows no such refusal, so the client has to respect the limits from the
  // start.
  EXPECT_THAT(limited.output(), Not(HasSubstr("BadTooManyOperations")));
}

// A server that states 1000 nodes per Read but answers a Read of more than one node's
// attributes with BadTooManyOperations in every result, or with one result only: the
// batched walk falls back to smaller requests and lists what the walk of one request at
// a time lists.
TEST(BrowseFallback, ReadsRefusedInEveryResultOrAnsweredShortFallBackToSmallerRequests) {
  constexpr int kChildren = 20;
  for (bool short_answer : {false, true}) {
    SCOPED_TRACE(short_answer ? "one result" : "BadTooManyOperations in every result");
    testing::RawOpcuaServer server;
    ASSERT_TRUE(server.ready());
    server.SetReadValue([](const std::string& node, uint32_t attribute) -> std::optional<std::string> {
      using testing::RawOpcuaServer;
      // The server's statement of 1000 nodes per Read, given as the value of the node that holds
      // that limit. It invites the large requests which the Read handler below then refuses.
      if (node == "i=11705" && attribute == 13) return RawOpcuaServer::DataValueOf(ua::Variant::Of(ua::Scalar(uint32_t{1000})));
      if (node.rfind("ns=1;s=", 0) != 0) return std::nullopt;
      // The prefix "ns=1;s=" is 7 characters long, so "ns=1;s=V3" leaves "V3".
      const std::string name = node.substr(7);
      const bool root = name == "Root";
      // Attributes by their standard numbers: node id, node class (1 object, 2 variable), browse
      // name and data type, where numeric id 11 is Double. Root leaves the last case without an
      // answer and gets the bad status after the switch, as an object has no data type.
      switch (attribute) {
        case 1: return RawOpcuaServer::DataValueOf(ua::Variant::Of(*ua::ParseNodeId(node)));
        case 2: return RawOpcuaServer::DataValueOf(ua::Variant::Of(ua::Scalar(int32_t{root ? 1 : 2})));
        case 3: return RawOpcuaServer::DataValueOf(ua::Variant::Of(ua::QualifiedName{1, ua::String{name}}));
        case 14:
          if (!root) return RawOpcuaServer::DataValueOf(ua::Variant::Of(ua::NodeId::Numeric(0, 11)));
          break;
      }
      return RawOpcuaServer::DataValueOf(ua::Variant(), 0x80350000);  // BadAttributeIdInvalid
    });
    server.Handle(ua::encoding_id::kReadRequest, [short_answer](const testing::RawOpcuaServer::Request& r)
                                                     -> std::optional<testing::RawOpcuaServer::Answer> {
      ua::Decoder d(r.body);
      double age = 0;
      int32_t timestamps = 0;
      size_t n = 0;
      // Reads the fields in front of the list only to learn how many entries it has. Up to 7
      // entries the handler steps aside and the values set above are served; from 8 on the request
      // is refused. Without that way through, smaller requests would never succeed either.
      if (!(d.Double(age) && d.Int32(timestamps) && d.ArrayLength(n)) || n <= 7) return std::nullopt;
      return testing::RawOpcuaServer::Answer{
          ua::encoding_id::kReadResponse, testing::RawOpcuaServer::Encoded([&](ua::Encoder& e) {
            // In the short case the count says 1 although n were asked for, so results can no
            // longer be matched to requests by position. In the other case the count is right and
            // every single result is bad. The walk must notice both, though the service call
            // itself succeeds.
            e.Int32(short_answer ? 1 : static_cast<int32_t>(n));
            ua::DataValue bad;
            bad.status = ua::StatusCode(ua::StatusCode::kBadTooManyOperations);
            for (size_t i = 0; i < (short_answer ? 1 : n); ++i) e.DataValue(bad);
            e.Int32(-1);
          })};
    });
    // Root has the children V0..V19 (HasComponent); nobody has anything else.
    server.Handle(ua::encoding_id::kBrowseRequest, [](const testing::RawOpcuaServer::Request& r) {
      // One flag per description, in the order of the request, because the results must come back
      // in that order. Only a forward browse of Root along HasComponent (47) yields children; any
      // other description gets a result with no references.
      std::vector<bool> parents;
      for (const ua::BrowseDescription& b : testing::RawOpcuaServer::BrowseDescriptionsOf(r))
        parents.push_back(b.node.text == "Root" && b.reference_type.numeric == 47 &&
                          b.direction == ua::BrowseDirection::kForward);
      return testing::RawOpcuaServer::Answer{
          ua::encoding_id::kBrowseResponse, testing::RawOpcuaServer::Encoded([&](ua::Encoder& e) {
            e.Int32(static_cast<int32_t>(parents.size()));
            for (bool parent : parents) {
              // Good status and an empty continuation point: the 20 references come complete, with
              // nothing left to fetch.
              e.UInt32(0);
              e.ByteString("", true);
              e.Int32(parent ? kChildren : 0);
              // The parent test in the condition keeps the number of references written equal to
              // the count just sent; one more or less would shift the rest of the answer.
              for (int c = 0; parent && c < kChildren; ++c) {
                // The fields follow the order of the binary encoding: reference type, direction,
                // target, browse name, display name, node class, type definition. They carry no
                // tags, so a swapped pair would be read as something else.
                e.NodeId(ua::NodeId::Numeric(0, 47));
                e.Boolean(true);
                e.ExpandedNodeId({ua::NodeId::Text(1, "V" + std::to_string(c))});
                e.QualifiedName({1, ua::String{"V" + std::to_string(c)}});
                e.LocalizedText({std::nullopt, "V"});
                e.Int32(2);
                e.ExpandedNodeId({ua::NodeId::Numeric(0, 63)});
              }
            }
            e.Int32(-1);
          })};
    });
    auto client = ua::Client::Connect(server.url());
    ASSERT_TRUE(client.ok()) << client.status().message();
    const auto one = BrowseTreeOneByOne(**client, ua::NodeId::Text(1, "Root"));
    ASSERT_TRUE(one.ok()) << one.status().message();
    // Pins the reference walk to Root and its 20 children first. Otherwise two walks failing with
    // the same error would count as equal below.
    EXPECT_EQ(one->size(), kChildren + 1u);
    EXPECT_EQ(Comparable(BrowseTree(**client, ua::NodeId::Text(1, "Root"))), Comparable(one));
  }
}

TEST(IdentifierTypes, ThePatternsInOrder) {
  const struct {
    const char* text;
    const char* type;
    const char* identifier;
  } cases[] = {
      {"ns=2;i=1001", "numeric", "1001"},
      {"ns=2;s=Line1.Speed", "string", "Line1.Speed"},
      {"ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", "guid", "72962b91-fa75-4ae6-8d28-b404dc7daf63"},
      {"ns=1;b=AAEC", "opaque", "AAEC"},
      {"i=2258", "unknown", ""},
      {"ns=2;s=i=5", "string", "i=5"},
  };
  for (const auto& c : cases) {
    const IdentifierParts p = DetermineIdentifierType(c.text);
    EXPECT_EQ(p.type, c.type) << c.text;
    EXPECT_EQ(p.identifier, c.identifier) << c.text;
  }
  // A server's identifier of any length and content (a regular expression recursed once
  // per character here and overflowed the stack at ~30,000).
  const std::string long_id(100'000, 'x');
  EXPECT_EQ(DetermineIdentifierType("ns=2;s=" + long_id).identifier, long_id);
  EXPECT_EQ(DetermineIdentifierType("ns=2;s=line\nbreak").identifier, "line\nbreak");
  EXPECT_EQ(DetermineIdentifierType("ns=2;i=" + std::string(100'000, '7')).type, "numeric");
  // Three near misses: no digits for the namespace, no digits for a numeric identifier, and a
  // letter that names no type.
  EXPECT_EQ(DetermineIdentifierType("ns=;s=x").type, "unknown");
  EXPECT_EQ(DetermineIdentifierType("ns=2;i=").type, "unknown");
  EXPECT_EQ(DetermineIdentifierType("ns=2;q=x").type, "unknown");
  // A type the portal knows under another name is translated; one without a counterpart gives
  // nullopt, not a guess.
  EXPECT_EQ(CorrectDataType("UtcTime"), "DateTime");
  EXPECT_EQ(CorrectDataType("SByte"), std::nullopt);
}

TEST(ObjectIds, StandardLayoutAndTheirJsonForms) {
  const ObjectId a = ObjectId::New(), b = ObjectId::New();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Hex().size(), 24u);
  // The first four bytes are the time of creation in seconds, highest byte first: 65 a1 b2 c3
  // reads as 0x65a1b2c3. Five seconds of slack cover the time between making the id and asking the
  // clock.
  const uint32_t seconds = static_cast<uint32_t>(a.bytes[0]) << 24 | a.bytes[1] << 16 | a.bytes[2] << 8 | a.bytes[3];
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_EQ(std::vector<uint8_t>(a.bytes.begin() + 4, a.bytes.begin() + 9),
            std::vector<uint8_t>(b.bytes.begin() + 4, b.bytes.begin() + 9));  // machine and process
  const uint32_t ca = a.bytes[9] << 16 | a.bytes[10] << 8 | a.bytes[11];
  const uint32_t cb = b.bytes[9] << 16 | b.bytes[10] << 8 | b.bytes[11];
  // The last three bytes are a counter that goes up by one per id. The mask covers the wrap: after
  // 0xFFFFFF the next must be 0. The check holds only as long as nothing else in the process makes
  // an id between a and b.
  EXPECT_EQ((ca + 1) & 0xFFFFFF, cb);

  EXPECT_EQ(ParseObjectIdJson("\"65a1b2c3d4e5f60718293a4b\"")->Hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(ParseObjectIdJson(R"({"$oid": "65A1B2C3D4E5F60718293A4B"})")->Hex(), "65a1b2c3d4e5f60718293a4b");
  // null and the empty text mean "no id" and parse successfully; they must not be mistaken for the
  // malformed inputs below.
  EXPECT_TRUE(ParseObjectIdJson("null")->empty());
  EXPECT_TRUE(ParseObjectIdJson("\"\"")->empty());
  // A number, a text too short, an object without $oid, and a text of the right length whose first
  // character is no hex digit.
  for (const char* bad : {"5", "\"65a1\"", "{\"id\": \"x\"}", "\"zza1b2c3d4e5f60718293a4b\""}) {
    auto r = ParseObjectIdJson(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.status().message(), HasSubstr("invalid ObjectId in JSON: ")) << bad;
  }
}

// Makes a listed node with a fresh ObjectId. Browse name, data type and parent stay at their
// defaults, so a test that needs them sets them afterwards. The id text must be well formed, as
// the parse result is not checked.
NodeDef Def(const std::string& id, const std::string& path, int node_class) {
  NodeDef d;
  d.id = ObjectId::New();
  d.node = *ua::ParseNodeId(id);
  d.node_class = node_class;
  d.path = path;
  return d;
}

TEST(ValidateNodes, StoredPathsKeepTheirDatapointsAndAnyDifferenceCounts) {
  // The stored keys are in lower case while the entries hold the server's spelling. A comparison
  // by key alone would find neither node again, though nothing has changed.
  std::map<std::string, NodeMapping> stored = {
      {"ns=1;s=line1", {"ns=1;s=Line1", "", "P/Line1", std::nullopt, true}},
      {"ns=1;s=line1.speed", {"ns=1;s=Line1.Speed", "dp-speed", "P/Line1/Speed", false, false}},
  };
  // Starts as true, so the test passes only if ValidateNodes clears it.
  bool changed = true;
  auto same = ValidateNodes({Def("ns=1;s=Line1", "P/Line1", 1), Def("ns=1;s=Line1.Speed", "P/Line1/Speed", 2)}, stored,
                            &changed);
  EXPECT_FALSE(changed);
  // The result is keyed by the server's spelling, and the datapoint and the Active flag come over
  // from the stored entry, although the listing knows neither.
  ASSERT_EQ(same.count("ns=1;s=Line1.Speed"), 1u);
  EXPECT_EQ(same["ns=1;s=Line1.Speed"].MongoID, "dp-speed");
  EXPECT_EQ(same["ns=1;s=Line1.Speed"].Active, false);
  EXPECT_TRUE(same["ns=1;s=Line1"].Folder);

  const struct {
    const char* what;
    std::vector<NodeDef> listed;
  } changes[] = {
      {"a new node", {Def("ns=1;s=Line1", "P/Line1", 1), Def("ns=1;s=Line1.Speed", "P/Line1/Speed", 2),
                      Def("ns=1;s=Line1.Count", "P/Line1/Count", 2)}},
      {"a gone node", {Def("ns=1;s=Line1", "P/Line1", 1)}},
      {"another identifier on a path", {Def("ns=1;s=Line1", "P/Line1", 1), Def("ns=1;i=7", "P/Line1/Speed", 2)}},
  };
  for (const auto& c : changes) {
    // Set to false before each case, so a true left by the one before cannot hide a missed
    // difference.
    changed = false;
    (void)ValidateNodes(c.listed, stored, &changed);
    EXPECT_TRUE(changed) << c.what;
  }
}

// A large listing goes to the portal in parts, parents before children, so that no
// answer comes near what the portal client reads (16 MiB): 25 nodes 10 at a time are three
// requests, and the node list holds all 25 ids in the listing's order.
TEST(PortalBodies, ALargeListingIsCreatedInPartsAndItsIdsComeTogether) {
  testing::HttpRecorder portal(testing::ProvisioningPortal());
  OpcuaConfig config;
  config.Api_key = "key-7";
  config.OpcuaOption.Protocol = "http";
  config.OpcuaOption.BaseURL = "127.0.0.1:" + std::to_string(portal.port());
  std::vector<NodeDef> listed;
  for (int i = 0; i < 25; ++i) listed.push_back(Def("ns=1;s=N" + std::to_string(i), "Root/N" + std::to_string(i), 2));
  const std::optional<std::string> document = CreateDatapoints(listed, config, 10);
  ASSERT_TRUE(document);
  std::vector<size_t> sizes;
  // The body of a request is an array with one element per node, so its size is the size of the
  // part.
  for (const auto& r : portal.requests()) sizes.push_back(nlohmann::json::parse(r.body).size());
  EXPECT_THAT(sizes, ElementsAre(10u, 10u, 5u));
  const auto ids = nlohmann::json::parse(*document)["nodeIds"];
  ASSERT_EQ(ids.size(), 25u);
  for (size_t i = 0; i < ids.size(); ++i) {
    // The index runs on across the three requests, so node 10, the first of the second part, must
    // carry the id the portal gave out eleventh.
    EXPECT_EQ(ids[i]["uid"], testing::PortalDatapointId(i));
    EXPECT_EQ(ids[i]["path"], "Root/N" + std::to_string(i));
  }
}

TEST(PortalBodies, KeyOrdersAndTheAnswerAsANodeList) {
  OpcuaConfig config;
  config.GatewayUID = "gw-1";
  config.Service_ID = "3";
  NodeDef root = Def("ns=1;s=Line1", "Line1", 1);
  NodeDef speed = Def("ns=1;s=Line1.Speed", "Line1/Speed", 2);
  speed.browse_name = "Speed";
  speed.data_type = "Double";
  speed.parent_path = "Line1";
  speed.parent_id = root.id;
  const std::string body = DatapointsJson({root, speed}, config);
  // Compared as text rather than parsed, because the order of the keys is part of what is checked
  // and a parsed object would hide it.
  EXPECT_THAT(body, HasSubstr(R"({"_id":")" + speed.id.Hex() +
                              R"(","Options":{"Typeof":"opcua","Permission":"read","Datatype":"Double","NamespaceIndex":1,)"
                              R"("IdentifierType":"string","Identifier":"Line1.Speed","Generated":true},"GatewayUID":"gw-1",)"
                              R"("Description":"Speed","Service_ID":"3","Topic":"Line1/Speed","ParentPath":"Line1","ParentID":")" +
                              root.id.Hex() + "\"}"));
  // The folder has no parent in the listing; its ParentID is sent as an empty text, not left out.
  EXPECT_THAT(body, HasSubstr(R"("ParentID":""})"));
  EXPECT_EQ(ServiceRecordJson(config, "3"),
            R"({"gatewayId":"gw-1","serviceId":"3","serviceName":"opcua_3","serviceVariant":"opcua"})");

  // Keys the node list does not need, such as "extra" and "Typeof", must be passed over. The id in
  // mongoID becomes uid, and the other names change to a small first letter.
  const std::string answer =
      R"({"message":"ok","extra":1,"data":[{"mongoID":{"$oid":"65a1b2c3d4e5f60718293a4b"},"path":"Line1/Speed",)"
      R"("nodeID":{"NamespaceIndex":1,"IdentifierType":"string","Identifier":"Line1.Speed","Typeof":"opcua"}}]})";
  auto list = NodeListFromAnswer({200, answer});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, R"({"nodeIds":[{"namespaceIndex":1,"identifierType":"string","identifier":"Line1.Speed",)"
                   R"("uid":"65a1b2c3d4e5f60718293a4b","path":"Line1/Speed"}]})");

  ::testing::internal::CaptureStderr();
  // Four answers that give no node list: a refusing status, a body that is not JSON, an empty data
  // array and a malformed id. Each must return nothing, so the caller has no new list to replace
  // its stored nodes with.
  EXPECT_FALSE(NodeListFromAnswer({401, "  unauthorized\n"}));
  EXPECT_FALSE(NodeListFromAnswer({200, std::string(2000, 'x')}));
  EXPECT_FALSE(NodeListFromAnswer({200, R"({"message":"none","data":[]})"}));
  EXPECT_FALSE(NodeListFromAnswer({200, R"({"data":[{"mongoID":5}]})"}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Datapoints rejected with status 401, keeping the stored nodes: unauthorized"));
  // Of the 2000 characters only the first 512 are logged, followed by dots, so a large answer
  // cannot flood the log. The line above shows the other treatment of a body: surrounding blanks
  // are trimmed.
  EXPECT_THAT(log, HasSubstr("Error decoding JSON response: not a JSON object, body: " + std::string(512, 'x') + "..."));
  EXPECT_THAT(log, HasSubstr("[Warn] Datapoint response contained no datapoints, keeping the stored nodes"));
  EXPECT_THAT(log, HasSubstr("invalid ObjectId in JSON: 5"));
}

}  // namespace
}  // namespace varnu::opcua
