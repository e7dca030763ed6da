/*
 * Describes each record type as data, so that code holding only untyped pointers can reach its
 * fields. A field table pairs a YAML key and a kind with a function that turns a record pointer
 * into a member pointer. SpecOf<R> joins that table with the record's name, its size and a
 * function that appends an empty R to a vector.
 */
#include "common/payload/schema.h"

#include <vector>

namespace varnu::payload::internal {
namespace {

// `r` must point to an R. The result has lost its type, and the FieldKind beside it in the table
// is what tells the type again, so the two must agree; the compiler cannot check it.
template <class R, auto Member>
void* MemberOf(void* r) {
  return &(static_cast<R*>(r)->*Member);
}

// `v` must be a std::vector<R>. The returned pointer holds only until a later append makes the
// vector reallocate.
template <class R>
void* AppendTo(void* v) {
  return &static_cast<std::vector<R>*>(v)->emplace_back();
}

// Category alone sets the last member of its entry; it is the field that is written only on
// request.
constexpr FieldSpec kDataFields[] = {
    {"nodeid", FieldKind::kString, MemberOf<Data, &Data::NodeId>},
    {"value", FieldKind::kAny, MemberOf<Data, &Data::Value>},
    {"mongoid", FieldKind::kString, MemberOf<Data, &Data::MongoId>},
    {"timestamp", FieldKind::kInt64, MemberOf<Data, &Data::Timestamp>},
    {"path", FieldKind::kString, MemberOf<Data, &Data::Path>},
    {"category", FieldKind::kString, MemberOf<Data, &Data::Category>, true},
};

constexpr FieldSpec kFullAlarmFields[] = {
    {"alarmclassid", FieldKind::kInt64, MemberOf<FullAlarm, &FullAlarm::AlarmClassID>},
    {"alarmclassname", FieldKind::kString, MemberOf<FullAlarm, &FullAlarm::AlarmClassName>},
    {"raisetime", FieldKind::kString, MemberOf<FullAlarm, &FullAlarm::RaiseTime>},
    {"eventtext", FieldKind::kStringList, MemberOf<FullAlarm, &FullAlarm::EventText>},
    {"statetext", FieldKind::kStringList, MemberOf<FullAlarm, &FullAlarm::StateText>},
    {"hostname", FieldKind::kString, MemberOf<FullAlarm, &FullAlarm::HostName>},
    {"gatewayuid", FieldKind::kString, MemberOf<FullAlarm, &FullAlarm::GatewayUID>},
};

// The key "value" is a std::string here but a payload::Value in Data, hence kString against kAny.
constexpr FieldSpec kCMDFields[] = {
    {"receiver", FieldKind::kString, MemberOf<CMD, &CMD::Receiver>},
    {"nodeid", FieldKind::kString, MemberOf<CMD, &CMD::NodeId>},
    {"value", FieldKind::kString, MemberOf<CMD, &CMD::Value>},
    {"datatype", FieldKind::kString, MemberOf<CMD, &CMD::DataType>},
};

// Both members are std::string; kBytes is what marks Nodes as raw bytes rather than text.
constexpr FieldSpec kSetNodeFields[] = {
    {"receiver", FieldKind::kString, MemberOf<SetNode, &SetNode::Receiver>},
    {"nodes", FieldKind::kBytes, MemberOf<SetNode, &SetNode::Nodes>},
};

constexpr FieldSpec kSetRootNodeFields[] = {
    {"receiver", FieldKind::kString, MemberOf<SetRootNode, &SetRootNode::Receiver>},
    {"rootnode", FieldKind::kString, MemberOf<SetRootNode, &SetRootNode::RootNode>},
};

}  // namespace

// The static is built on the first call, and the reference stays valid for later callers. In each
// specialisation the table, AppendTo and sizeof must name the same record, since void* would hide
// a mix-up.
template <>
const RecordSpec& SpecOf<Data>() {
  static const RecordSpec spec{"Data", kDataFields, AppendTo<Data>, sizeof(Data)};
  return spec;
}
template <>
const RecordSpec& SpecOf<FullAlarm>() {
  static const RecordSpec spec{"FullAlarm", kFullAlarmFields, AppendTo<FullAlarm>, sizeof(FullAlarm)};
  return spec;
}
template <>
const RecordSpec& SpecOf<CMD>() {
  static const RecordSpec spec{"CMD", kCMDFields, AppendTo<CMD>, sizeof(CMD)};
  return spec;
}
template <>
const RecordSpec& SpecOf<SetNode>() {
  static const RecordSpec spec{"SetNode", kSetNodeFields, AppendTo<SetNode>, sizeof(SetNode)};
  return spec;
}
template <>
const RecordSpec& SpecOf<SetRootNode>() {
  static const RecordSpec spec{"SetRootNode", kSetRootNodeFields, AppendTo<SetRootNode>, sizeof(SetRootNode)};
  return spec;
}

}  // namespace varnu::payload::internal
