// The contract's wire identity: names and field numbers other programs depend on.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "routes.grpc.pb.h"
#include "routes.pb.h"

namespace {

TEST(Routes, MessagesFieldsAndNumbers) {
  const auto* channel = routesgRPC::Channel::descriptor();
  EXPECT_EQ(channel->full_name(), "routesgRPC.Channel");
  EXPECT_EQ(channel->FindFieldByNumber(1)->name(), "stream");
  // Channel spells this field with a capital S and SendMessage below with a small one; the case is
  // part of the contract, also in the JSON name.
  EXPECT_EQ(channel->FindFieldByNumber(2)->name(), "ServiceId");
  EXPECT_EQ(channel->FindFieldByNumber(2)->json_name(), "ServiceId");
  const auto* msg = routesgRPC::SendMessage::descriptor();
  EXPECT_EQ(msg->FindFieldByNumber(3)->name(), "serviceId");
  EXPECT_EQ(msg->FindFieldByNumber(2)->name(), "type");
  EXPECT_EQ(msg->FindFieldByNumber(1)->name(), "msg");
  // Bytes, not string: a payload need not be valid UTF-8.
  EXPECT_EQ(msg->FindFieldByNumber(1)->type(), google::protobuf::FieldDescriptor::TYPE_BYTES);
  EXPECT_EQ(routesgRPC::Amount::descriptor()->FindFieldByNumber(1)->type(),
            google::protobuf::FieldDescriptor::TYPE_INT64);
}

// gRPC callers address a method by its path, such as /routesgRPC.iotService/SendData, so a renamed
// service or method breaks them. The count is asserted before the loop so that method(i) stays in
// range.
TEST(Routes, ServiceMethodsInOrder) {
  const auto* svc = routesgRPC::iotService::service_full_name();
  EXPECT_STREQ(svc, "routesgRPC.iotService");
  const auto* d = routesgRPC::Channel::descriptor()->file()->FindServiceByName("iotService");
  ASSERT_NE(d, nullptr);
  const char* names[] = {"ConnectToServices", "SendData", "SendToOPCUA", "GetDataDb", "GetAlarmDataDb"};
  ASSERT_EQ(d->method_count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d->method(i)->name(), names[i]);
  EXPECT_TRUE(d->method(0)->server_streaming());
  EXPECT_EQ(d->method(4)->input_type()->full_name(), "google.protobuf.Empty");
}

// Leased pulls are a service of their own: the one above stays as other programs know it.
TEST(Routes, LeasedPullsAreAServiceBesideIt) {
  // Looked up in the file that declares Channel, so both services have to stay in that one .proto.
  const auto* d = routesgRPC::Channel::descriptor()->file()->FindServiceByName("leaseService");
  ASSERT_NE(d, nullptr);
  const char* names[] = {"HoldLeases", "LeaseDataDb", "SettleDataDb"};
  ASSERT_EQ(d->method_count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d->method(i)->name(), names[i]);
  EXPECT_TRUE(d->method(0)->server_streaming());
}

// Each tag byte is the field number times 8 plus 2 (length-delimited): 0x0a is field 1, 0x12 field
// 2, 0x1a field 3. With tag and length bytes the fields take 5 + 6 + 4 = 15 bytes. The literals
// are split because a hex escape would swallow a following hex digit, such as the "a" of "a: ".
TEST(Routes, FieldOrderOnTheWireDoesNotMatter) {
  // msg (1), type (2), serviceId (3) written in the reverse of the declared order.
  const std::string wire("\x0a\x03" "a: " "\x12\x04" "data" "\x1a\x02" "17", 15);
  routesgRPC::SendMessage m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.msg(), "a: ");
  EXPECT_EQ(m.type(), "data");
  EXPECT_EQ(m.serviceid(), "17");
}

}  // namespace
