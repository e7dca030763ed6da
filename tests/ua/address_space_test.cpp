// Values of every kind and the shape of the address space, read and browsed from a real
// server (node-opcua) whose address space tests/peers/opcua/server.js describes.
#include <gmock/gmock.h>

#include <functional>

#include "tests/peers/opcua_server.h"
#include "ua/client.h"
#include "ua/node_id.h"

namespace varnu::ua {
namespace {

using ::testing::HasSubstr;

// One server process and one connected client serve the whole suite, so the tests share whatever
// state the server keeps. A value one test writes is still there for the tests after it.
class AddressSpace : public ::testing::Test {
 protected:
  // A static suite set-up cannot stop single tests by itself, so a server that is not ready or a
  // failed Connect just leaves client_ null, and SetUp turns that into a failure of each test.
  static void SetUpTestSuite() {
    server_ = new testing::OpcuaServer();
    if (!server_->ready()) return;
    auto c = Client::Connect(server_->url());
    // release() hands the client over to the raw static pointer; from here on TearDownTestSuite
    // owns it and has to delete it.
    if (c.ok()) client_ = std::move(c).value().release();
  }
  // The client goes first, while the server it is connected to still runs. Both pointers may be
  // null here, which delete accepts.
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies use client_ without
  // checking it. The server is checked first because its output says more than a null client
  // would.
  void SetUp() override {
    ASSERT_TRUE(server_->ready()) << server_->output();
    ASSERT_NE(client_, nullptr);
  }
  // Dereferences the parse result unchecked, so pass only text that is known to parse.
  static NodeId Node(std::string_view text) { return *ParseNodeId(text); }
  static testing::OpcuaServer* server_;
  static Client* client_;
};
testing::OpcuaServer* AddressSpace::server_ = nullptr;
Client* AddressSpace::client_ = nullptr;

// An alternative's index in Scalar is the number of its TypeId. XmlElement and ByteString are both
// built from a std::string, so the index has to say which one is meant.
Scalar Xml(std::string s) { return Scalar(std::in_place_index<static_cast<size_t>(TypeId::kXmlElement)>, std::move(s)); }
Scalar Bytes(std::string s) { return Scalar(std::in_place_index<static_cast<size_t>(TypeId::kByteString)>, std::move(s)); }

TEST_F(AddressSpace, EveryBuiltInTypeReadsBackWithItsType) {
  // Values are picked to show a wrong width, sign or byte order. Byte 200 would read as -56 if
  // taken as signed, 60000 does not fit an Int16, and (1 << 32) + 2 has two different halves, so
  // swapping them would give 8589934593.
  const struct {
    const char* node;
    Variant expected;
  } cases[] = {
      {"Boolean", Variant::Of(true)},
      {"SByte", Variant::Of(int8_t{-5})},
      {"Byte", Variant::Of(uint8_t{200})},
      {"Int16", Variant::Of(int16_t{-30000})},
      {"UInt16", Variant::Of(uint16_t{60000})},
      {"Int32", Variant::Of(int32_t{-2000000000})},
      {"UInt32", Variant::Of(uint32_t{4000000000u})},
      {"Int64", Variant::Of(int64_t{-16})},
      {"UInt64", Variant::Of(uint64_t{(1ull << 32) + 2})},
      {"Float", Variant::Of(1.5f)},
      {"Double", Variant::Of(-2.25)},
      {"String", Variant::Of(String{"Grüße", false})},
      {"DateTime", Variant::Of(DateTime::FromUnixMillis(1704164645678))},
      {"Guid", Variant::Of(*ParseGuid("72962B91-FA75-4AE6-8D28-B404DC7DAF63"))},
      {"ByteString", Variant::Of(Bytes(std::string("\x00\x01\x02\xff", 4)))},
      {"XmlElement", Variant::Of(Xml("<a>b</a>"))},
      {"NodeId", Variant::Of(NodeId::Text(1, "Counter"))},
      {"ExpandedNodeId", Variant::Of(ExpandedNodeId{NodeId::Numeric(0, 85), String::Null(), 0})},
      {"StatusCode", Variant::Of(StatusCode(StatusCode::kBadTimeout))},
      {"QualifiedName", Variant::Of(QualifiedName{1, {"Q", false}})},
      {"LocalizedText", Variant::Of(LocalizedText{"de", "Hallo"})},
      {"Int32Array", Variant::ArrayOf(TypeId::kInt32, {int32_t{1}, int32_t{-2}, int32_t{3}})},
      {"StringArray", Variant::ArrayOf(TypeId::kString, {String{"a", false}, String{"", false}, String{"c", false}})},
      {"DoubleMatrix", Variant::ArrayOf(TypeId::kDouble, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, {2, 3})},
      {"Percent", Variant::Of(uint16_t{42})},  // a type derived from UInt16 travels as a UInt16
  };
  std::vector<ReadValueId> nodes;
  for (const auto& c : cases) nodes.push_back(ReadValueId::Of(Node(std::string("ns=1;s=Types.") + c.node)));
  // Added after the cases, so that values[i] still belongs to cases[i] and this answer is
  // values->back().
  nodes.push_back(ReadValueId::Of(Node("i=2256")));  // ServerStatus, a structure
  auto values = client_->Read(nodes, 0, TimestampsToReturn::kNeither);
  ASSERT_TRUE(values.ok()) << values.status().message();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].node);
    const DataValue& v = (*values)[i];
    // A missing status counts as good. The message dereferences v.status only when the check
    // fails, and it can fail only if a status is present.
    EXPECT_FALSE(v.status.has_value() && v.status->IsBad()) << v.status->ToString();
    ASSERT_TRUE(v.value.has_value());
    // Compared as numbers, apart from the value, so that a type mismatch shows both type ids in
    // the failure output.
    EXPECT_EQ(static_cast<int>(v.value->type), static_cast<int>(cases[i].expected.type));
    EXPECT_TRUE(*v.value == cases[i].expected);
    EXPECT_FALSE(v.source_timestamp.has_value() || v.server_timestamp.has_value());  // none asked for
  }
  const DataValue& status = values->back();
  ASSERT_TRUE(status.value.has_value());
  EXPECT_EQ(status.value->type, TypeId::kExtensionObject);
  // The structure arrives as the id of its encoding plus a body of undecoded bytes.
  const auto& structure = *ScalarAs<ExtensionObject>(status.value->values.at(0));
  EXPECT_EQ(ToString(structure.type_id), "i=864");  // ServerStatusDataType, binary
  // Only a lower bound: the body carries the server's current time, so its exact bytes differ from
  // run to run.
  EXPECT_GT(structure.body.size(), 16u);
}

// The attributes a browse reads of each node, in one request, in request order.
TEST_F(AddressSpace, SeveralAttributesOfOneNode) {
  const NodeId leaf = Node("ns=1;s=Types.Percent");
  std::vector<ReadValueId> attributes;
  // Answers are matched to attributes by position alone, so the indexes below follow this list: 0
  // is NodeClass, 4 is DataType, 7 the attribute that does not exist.
  for (uint32_t a : {2u /*NodeClass*/, 3u /*BrowseName*/, 5u /*Description*/, 17u /*AccessLevel*/, 14u /*DataType*/,
                     13u /*Value*/, 1u /*NodeId*/, 24u /*no such attribute*/})
    attributes.push_back(ReadValueId::Of(leaf, a));
  auto values = client_->Read(attributes, 0, TimestampsToReturn::kNeither);
  ASSERT_TRUE(values.ok()) << values.status().message();
  EXPECT_EQ(std::get<int32_t>((*values)[0].value->values.at(0)), 2);  // Variable
  EXPECT_EQ(ScalarAs<QualifiedName>((*values)[1].value->values.at(0))->name.text, "Percent");
  EXPECT_TRUE((*values)[3].value.has_value());
  // DataType names the derived type, while the value below arrives as a plain uint16_t. The two
  // differ, which is why a client has to look up the type's ancestor, as the next test does.
  EXPECT_EQ(ToString(*ScalarAs<NodeId>((*values)[4].value->values.at(0))), "ns=1;s=Percent");
  EXPECT_EQ(std::get<uint16_t>((*values)[5].value->values.at(0)), 42);
  EXPECT_EQ(ToString(*ScalarAs<NodeId>((*values)[6].value->values.at(0))), "ns=1;s=Types.Percent");
  // The unknown attribute fails in its own entry only; the call as a whole is still ok and the
  // other entries keep their values.
  ASSERT_TRUE((*values)[7].status.has_value());
  EXPECT_EQ((*values)[7].status->name(), "BadAttributeIdInvalid");
}

// What the derived type is made of: one step up its HasSubtype chain is a built-in type.
TEST_F(AddressSpace, ADerivedDataTypeLeadsBackToItsBuiltInType) {
  BrowseDescription up;
  up.node = Node("ns=1;s=Percent");
  // HasSubtype points from the supertype to the subtype, so the parent is found by following it
  // backwards.
  up.direction = BrowseDirection::kInverse;
  up.reference_type = NodeId::Numeric(0, 45);  // HasSubtype
  up.include_subtypes = false;
  up.node_class_mask = 64;  // DataType
  auto refs = client_->Browse(up);
  ASSERT_TRUE(refs.ok()) << refs.status().message();
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ(ToString((*refs)[0].node.node), "i=5");  // UInt16
  EXPECT_EQ((*refs)[0].node_class, NodeClass::kDataType);
}

TEST_F(AddressSpace, ReferencedNodesIncludeSubtypesAndReachTwelveLevelsDown) {
  // Organizes and HasComponent are both hierarchical: asking for their common supertype
  // (HierarchicalReferences) finds what each of them leads to.
  auto top = client_->ReferencedNodes(Node("i=85"), NodeId::Numeric(0, 33));
  ASSERT_TRUE(top.ok()) << top.status().message();
  std::vector<std::string> names;
  for (const auto& r : *top) names.push_back(r.browse_name.name.text);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Server", "Plant", "Types", "Deep"}));

  NodeId at = Node("ns=1;s=Deep");
  std::vector<std::string> path;
  // The bound ends the walk even if the folders formed a loop. Rounds 0 to 11 add L1 to L12; round
  // 12 finds no folder below L12, adds Leaf through HasComponent and stops, which makes 13 names.
  for (int level = 0; level < 20; ++level) {
    auto children = client_->ReferencedNodes(at, NodeId::Numeric(0, 35));  // Organizes: folders hold folders
    ASSERT_TRUE(children.ok()) << children.status().message();
    if (children->empty()) {
      auto components = client_->ReferencedNodes(at, NodeId::Numeric(0, 47));  // HasComponent
      ASSERT_TRUE(components.ok());
      if (!components->empty()) path.push_back((*components)[0].browse_name.name.text);
      break;
    }
    // One child per folder keeps the path unambiguous, since the walk follows the first child
    // only.
    ASSERT_EQ(children->size(), 1u);
    path.push_back((*children)[0].browse_name.name.text);
    at = (*children)[0].node.node;
  }
  ASSERT_EQ(path.size(), 13u) << ::testing::PrintToString(path);
  EXPECT_EQ(path.front(), "L1");
  EXPECT_EQ(path[11], "L12");
  EXPECT_EQ(path.back(), "Leaf");
}

TEST_F(AddressSpace, ThousandsOfVariablesInOneReadAndOneBrowse) {
  std::vector<ReadValueId> nodes;
  for (int i = 0; i < 5000; ++i) nodes.push_back(ReadValueId::Of(NodeId::Text(1, "Bulk." + std::to_string(i))));
  auto values = client_->Read(nodes, 0, TimestampsToReturn::kNeither);
  ASSERT_TRUE(values.ok()) << values.status().message();
  ASSERT_EQ(values->size(), 5000u);
  // The last variable holds half its index, 4999 / 2 = 2499.5, so an answer that was lost or
  // shifted would show here.
  EXPECT_EQ(std::get<double>((*values)[4999].value->values.at(0)), 2499.5);

  // Browsing the folder 700 references at a time follows the continuation points.
  BrowseDescription bulk;
  bulk.node = Node("ns=1;s=Bulk");
  bulk.reference_type = NodeId::Numeric(0, 47);
  // 5000 is 7 * 700 + 100, so with at most 700 references in an answer it takes at least eight
  // answers to collect them all.
  auto refs = client_->Browse(bulk, 700);
  ASSERT_TRUE(refs.ok()) << refs.status().message();
  EXPECT_EQ(refs->size(), 5000u);
}

TEST_F(AddressSpace, WritingAWritableVariable) {
  const NodeId setpoint = Node("ns=1;s=Setpoint");
  DataValue v;
  v.value = Variant::Of(12.5);
  DataValue wrong;
  wrong.value = Variant::Of(int32_t{3});
  // Attribute 13 is the Value. The three writes travel in one request and each gets its own
  // result, so the refused Int32 and the unknown node do not undo the first write.
  auto results = client_->Write({{setpoint, 13, v}, {setpoint, 13, wrong}, {Node("ns=1;s=Nowhere"), 13, v}});
  ASSERT_TRUE(results.ok()) << results.status().message();
  EXPECT_TRUE((*results)[0].IsGood());
  EXPECT_EQ((*results)[1].name(), "BadTypeMismatch");
  EXPECT_EQ((*results)[2].name(), "BadNodeIdUnknown");
  // Reading back shows that 12.5 was stored and that the refused Int32 3, written to the same node
  // after it, did not replace it.
  auto back = client_->Read({ReadValueId::Of(setpoint)});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<double>((*back)[0].value->values.at(0)), 12.5);
}

}  // namespace
}  // namespace varnu::ua
