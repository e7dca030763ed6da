// Requests within what the server takes: the limits it states are read when the session
// starts and every Read is split to fit; a server that refuses less than it states (a
// fault, BadTooManyOperations in every result, or another number of results than asked
// for) gets requests half as large, remembered; one operation refused stays an error.
// (Writes, monitored items and browses against node-opcua with limits: the connector's
// tests.)
#include <gmock/gmock.h>

#include <mutex>

#include "tests/peers/raw_opcua_server.h"
#include "ua/client.h"
#include "ua/node_id.h"

namespace varnu::ua {
namespace {

using testing::RawOpcuaServer;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Le;

// The nodes one Read request names, in order.
std::vector<std::string> ReadNodes(const RawOpcuaServer::Request& r) {
  Decoder d(r.body);
  double max_age = 0;
  int32_t timestamps = 0;
  size_t n = 0;
  std::vector<std::string> out;
  if (!(d.Double(max_age) && d.Int32(timestamps) && d.ArrayLength(n))) return out;
  for (size_t i = 0; i < n; ++i) {
    NodeId node;
    uint32_t attribute = 0;
    String range;
    QualifiedName encoding;
    if (!(d.NodeId(node) && d.UInt32(attribute) && d.String(range) && d.QualifiedName(encoding))) break;
    out.push_back(ToString(node));
  }
  return out;
}

std::vector<ReadValueId> Nodes(int n) {
  std::vector<ReadValueId> ids;
  for (int i = 0; i < n; ++i) ids.push_back(ReadValueId::Of(NodeId::Text(1, "N" + std::to_string(i))));
  return ids;
}

// A server whose variables N<i> hold i, stating `stated` nodes per Read and refusing
// requests of more than `takes` in the form `refuse` gives; it records every Read's size.
class LimitedServer {
 public:
  enum class Refusal { kFault, kEveryResult, kFewerResults };

  LimitedServer(uint32_t stated, size_t takes, Refusal refuse) {
    server_.SetReadValue([stated](const std::string& node, uint32_t attribute) -> std::optional<std::string> {
      if (node == "i=11705" && attribute == 13) return RawOpcuaServer::DataValueOf(Variant::Of(Scalar(stated)));
      if (node.rfind("ns=1;s=N", 0) == 0)
        return RawOpcuaServer::DataValueOf(Variant::Of(Scalar(int32_t{std::stoi(node.substr(8))})));
      return std::nullopt;
    });
    server_.Handle(encoding_id::kReadRequest,
                   [this, takes, refuse](const RawOpcuaServer::Request& r) -> std::optional<RawOpcuaServer::Answer> {
                     const size_t n = ReadNodes(r).size();
                     {
                       std::lock_guard lock(mu_);
                       sizes_.push_back(n);
                     }
                     if (n <= takes) return std::nullopt;
                     switch (refuse) {
                       case Refusal::kFault:
                         return RawOpcuaServer::Answer{encoding_id::kServiceFault, "", StatusCode::kBadTooManyOperations};
                       case Refusal::kEveryResult:
                         return RawOpcuaServer::Answer{encoding_id::kReadResponse, RawOpcuaServer::Encoded([&](Encoder& e) {
                                                         e.Int32(static_cast<int32_t>(n));
                                                         DataValue bad;
                                                         bad.status = StatusCode(StatusCode::kBadTooManyOperations);
                                                         for (size_t i = 0; i < n; ++i) e.DataValue(bad);
                                                         e.Int32(-1);
                                                       })};
                       case Refusal::kFewerResults:
                         return RawOpcuaServer::Answer{encoding_id::kReadResponse, RawOpcuaServer::Encoded([&](Encoder& e) {
                                                         e.Int32(static_cast<int32_t>(takes));
                                                         DataValue some;
                                                         some.value = Variant::Of(Scalar(int32_t{-1}));
                                                         for (size_t i = 0; i < takes; ++i) e.DataValue(some);
                                                         e.Int32(-1);
                                                       })};
                     }
                     return std::nullopt;
                   });
  }
  RawOpcuaServer& server() { return server_; }
  // The sizes of the Reads since the last call.
  std::vector<size_t> TakeSizes() {
    std::lock_guard lock(mu_);
    return std::exchange(sizes_, {});
  }

 private:
  RawOpcuaServer server_;
  std::mutex mu_;
  std::vector<size_t> sizes_;
};

void ExpectValuesInOrder(const Result<std::vector<DataValue>>& read, int n) {
  ASSERT_TRUE(read.ok()) << read.status().message();
  ASSERT_EQ(read->size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ((*read)[i].value, Variant::Of(Scalar(int32_t{i}))) << i;
}

TEST(OperationLimits, TheStatedLimitSplitsEveryRead) {
  LimitedServer limited(100, 100, LimitedServer::Refusal::kFault);
  ASSERT_TRUE(limited.server().ready());
  auto client = Client::Connect(limited.server().url());
  ASSERT_TRUE(client.ok()) << client.status().message();
  EXPECT_EQ((*client)->stated_limits().of(Operation::kRead), 100u);
  EXPECT_EQ((*client)->RequestSize(Operation::kRead), 100u);
  limited.TakeSizes();  // the session's read of the limits
  ExpectValuesInOrder((*client)->Read(Nodes(250)), 250);
  EXPECT_THAT(limited.TakeSizes(), ElementsAre(100, 100, 50));
}

TEST(OperationLimits, AnUndeclaredLimitIsLearnedByHalvingWhateverFormTheRefusalTakes) {
  using Refusal = LimitedServer::Refusal;
  for (Refusal refuse : {Refusal::kFault, Refusal::kEveryResult, Refusal::kFewerResults}) {
    SCOPED_TRACE(static_cast<int>(refuse));
    LimitedServer limited(1000, 100, refuse);  // states 1000, takes 100
    ASSERT_TRUE(limited.server().ready());
    std::vector<size_t> told;
    ClientOptions options;
    options.on_smaller_requests = [&](Operation op, size_t per_request, const Status&) {
      EXPECT_EQ(op, Operation::kRead);
      told.push_back(per_request);
    };
    auto client = Client::Connect(limited.server().url(), options);
    ASSERT_TRUE(client.ok()) << client.status().message();
    limited.TakeSizes();
    ExpectValuesInOrder((*client)->Read(Nodes(250)), 250);
    EXPECT_THAT(limited.TakeSizes(), ElementsAre(250, 125, 62, 62, 62, 62, 2));
    EXPECT_THAT(told, ElementsAre(125, 62));
    // Remembered: the next Read sends nothing the server refuses.
    ExpectValuesInOrder((*client)->Read(Nodes(130)), 130);
    EXPECT_THAT(limited.TakeSizes(), ElementsAre(62, 62, 6));
    EXPECT_EQ(told.size(), 2u);
  }
}

TEST(OperationLimits, ASingleOperationRefusedStaysAnError) {
  LimitedServer limited(0, 0, LimitedServer::Refusal::kFault);  // states nothing, takes nothing
  ASSERT_TRUE(limited.server().ready());
  ClientOptions options;
  options.read_operation_limits = false;
  auto client = Client::Connect(limited.server().url(), options);
  ASSERT_TRUE(client.ok()) << client.status().message();
  EXPECT_EQ((*client)->stated_limits().of(Operation::kRead), 0u);
  auto read = (*client)->Read(Nodes(5));
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.status().message(), HasSubstr("Read: service fault: BadTooManyOperations"));
  EXPECT_THAT(limited.TakeSizes(), ElementsAre(5, 2, 1));
}

}  // namespace
}  // namespace varnu::ua
