// Request and response structures of the services the client uses, with their binary
// encodings. Each body on the wire is preceded by the NodeId of its binary encoding.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "ua/binary.h"
#include "ua/types.h"

namespace varnu::ua {

// Binary encoding ids of the structures (namespace 0).
namespace encoding_id {
// A server may answer a request with this instead of the expected response; its body is just a
// ResponseHeader, whose service_result holds the error.
constexpr uint32_t kServiceFault = 397;
constexpr uint32_t kGetEndpointsRequest = 428;
constexpr uint32_t kGetEndpointsResponse = 431;
constexpr uint32_t kOpenSecureChannelRequest = 446;
constexpr uint32_t kOpenSecureChannelResponse = 449;
// Has no response id beside it, because a server closes the channel without answering.
constexpr uint32_t kCloseSecureChannelRequest = 452;
// The four identity token ids name what an ExtensionObject holds, as in ActivateSessionRequest's
// user_identity_token, rather than a message body.
constexpr uint32_t kAnonymousIdentityToken = 321;
constexpr uint32_t kUserNameIdentityToken = 324;
constexpr uint32_t kX509IdentityToken = 327;
constexpr uint32_t kIssuedIdentityToken = 940;
constexpr uint32_t kCreateSessionRequest = 461;
constexpr uint32_t kCreateSessionResponse = 464;
constexpr uint32_t kActivateSessionRequest = 467;
constexpr uint32_t kActivateSessionResponse = 470;
constexpr uint32_t kCloseSessionRequest = 473;
constexpr uint32_t kCloseSessionResponse = 476;
constexpr uint32_t kReadRequest = 631;
constexpr uint32_t kReadResponse = 634;
constexpr uint32_t kWriteRequest = 673;
constexpr uint32_t kWriteResponse = 676;
constexpr uint32_t kBrowseRequest = 527;
constexpr uint32_t kBrowseResponse = 530;
constexpr uint32_t kBrowseNextRequest = 533;
// A separate id from kBrowseResponse, though both bodies are decoded by the same BrowseResponse
// struct.
constexpr uint32_t kBrowseNextResponse = 536;
constexpr uint32_t kDataChangeFilter = 724;
constexpr uint32_t kCreateMonitoredItemsRequest = 751;
constexpr uint32_t kCreateMonitoredItemsResponse = 754;
constexpr uint32_t kModifyMonitoredItemsRequest = 763;
constexpr uint32_t kModifyMonitoredItemsResponse = 766;
constexpr uint32_t kCreateSubscriptionRequest = 787;
constexpr uint32_t kCreateSubscriptionResponse = 790;
constexpr uint32_t kDataChangeNotification = 811;
constexpr uint32_t kPublishRequest = 826;
constexpr uint32_t kPublishResponse = 829;
constexpr uint32_t kStatusChangeNotification = 820;
constexpr uint32_t kRepublishRequest = 832;
constexpr uint32_t kRepublishResponse = 835;
constexpr uint32_t kTransferSubscriptionsRequest = 841;
constexpr uint32_t kTransferSubscriptionsResponse = 844;
constexpr uint32_t kDeleteSubscriptionsRequest = 847;
constexpr uint32_t kDeleteSubscriptionsResponse = 850;
}  // namespace encoding_id

struct RequestHeader {
  // Null until a session exists; afterwards the token from CreateSessionResponse goes here, and
  // the server uses it to find the session.
  NodeId authentication_token;
  DateTime timestamp;
  // The server returns this number in ResponseHeader::request_handle, which lets an answer be
  // matched to its request.
  uint32_t request_handle = 0;
  uint32_t return_diagnostics = 0;
  // 10 seconds, a hint to the server on how long the caller will wait; it does not start a timer
  // here.
  uint32_t timeout_hint_ms = 10000;
  void Encode(Encoder& e) const;
};

struct ResponseHeader {
  DateTime timestamp;
  uint32_t request_handle = 0;
  // The outcome of the call as a whole. A good value here does not mean that each operation
  // succeeded: reads, writes and browses carry a status per item as well.
  StatusCode service_result;
  DiagnosticInfo service_diagnostics;
  // Diagnostics refer to these strings by index instead of carrying the text themselves.
  std::vector<std::string> string_table;
  bool Decode(Decoder& d);
};

// The numbers of these enumerations are sent as Int32, so they must not be renumbered. kInvalid is
// 0 and serves as the starting value of EndpointDescription::security_mode.
enum class MessageSecurityMode : int32_t { kInvalid = 0, kNone = 1, kSign = 2, kSignAndEncrypt = 3 };
enum class UserTokenType : int32_t { kAnonymous = 0, kUserName = 1, kCertificate = 2, kIssuedToken = 3 };
enum class ApplicationType : int32_t { kServer = 0, kClient = 1, kClientAndServer = 2, kDiscoveryServer = 3 };

struct OpenSecureChannelRequest {
  RequestHeader header;
  bool renew = false;
  MessageSecurityMode mode = MessageSecurityMode::kNone;
  std::string client_nonce;
  // One hour. The server may grant another time, which comes back as revised_lifetime_ms.
  uint32_t requested_lifetime_ms = 3'600'000;
  void Encode(Encoder& e) const;
};

struct ChannelSecurityToken {
  uint32_t channel_id = 0;
  uint32_t token_id = 0;
  DateTime created_at;
  // Renewal has to be timed by this granted lifetime, not by the requested one, or the token can
  // expire first.
  uint32_t revised_lifetime_ms = 0;
};

struct OpenSecureChannelResponse {
  ResponseHeader header;
  uint32_t server_protocol_version = 0;
  ChannelSecurityToken token;
  std::string server_nonce;
  bool Decode(Decoder& d);
};

// Used in both directions: decoded as the server in an EndpointDescription and encoded as the
// client in a CreateSessionRequest.
struct ApplicationDescription {
  std::string application_uri, product_uri;
  LocalizedText application_name;
  // A client describing itself has to set this, or it goes out as kServer.
  ApplicationType application_type = ApplicationType::kServer;
  std::string gateway_server_uri, discovery_profile_uri;
  std::vector<std::string> discovery_urls;
  bool Decode(Decoder& d);
  void Encode(Encoder& e) const;
};

struct UserTokenPolicy {
  std::string policy_id;
  UserTokenType token_type = UserTokenType::kAnonymous;
  // An empty security_policy_uri means that the policy of the endpoint applies to the token.
  std::string issued_token_type, issuer_endpoint_url, security_policy_uri;
  bool Decode(Decoder& d);
};

struct EndpointDescription {
  std::string endpoint_url;
  ApplicationDescription server;
  std::string server_certificate;
  MessageSecurityMode security_mode = MessageSecurityMode::kInvalid;
  std::string security_policy_uri;
  std::vector<UserTokenPolicy> user_identity_tokens;
  std::string transport_profile_uri;
  // A rank among the endpoints of one server, higher being more secure; levels of different
  // servers cannot be compared.
  uint8_t security_level = 0;
  bool Decode(Decoder& d);
};

struct GetEndpointsRequest {
  RequestHeader header;
  std::string endpoint_url;
  void Encode(Encoder& e) const;
};

struct GetEndpointsResponse {
  ResponseHeader header;
  std::vector<EndpointDescription> endpoints;
  bool Decode(Decoder& d);
};

// Has both directions because each side signs: the server in CreateSessionResponse, the client in
// ActivateSessionRequest.
struct SignatureData {
  std::string algorithm;
  std::string signature;
  void Encode(Encoder& e) const;
  bool Decode(Decoder& d);
};

struct CreateSessionRequest {
  RequestHeader header;
  ApplicationDescription client;
  std::string endpoint_url;
  std::string session_name;
  std::string client_nonce;
  std::string client_certificate;
  double requested_timeout_ms = 1'200'000;  // 20 minutes
  uint32_t max_response_message_size = 0;
  void Encode(Encoder& e) const;
};

struct CreateSessionResponse {
  ResponseHeader header;
  NodeId session_id;
  // The token for the header of later requests, distinct from session_id, which only identifies
  // the session publicly.
  NodeId authentication_token;
  double revised_timeout_ms = 0;
  // The client's signature in ActivateSessionRequest covers this nonce, so it has to be kept until
  // then.
  std::string server_nonce;
  std::string server_certificate;
  std::vector<EndpointDescription> server_endpoints;
  SignatureData server_signature;
  uint32_t max_request_message_size = 0;
  bool Decode(Decoder& d);
};

struct ActivateSessionRequest {
  RequestHeader header;
  SignatureData client_signature;
  ExtensionObject user_identity_token;
  SignatureData user_token_signature;
  std::vector<std::string> locale_ids;
  void Encode(Encoder& e) const;
};

struct ActivateSessionResponse {
  ResponseHeader header;
  // Replaces the previous server nonce and is the one to sign at the next activation.
  std::string server_nonce;
  std::vector<StatusCode> results;
  bool Decode(Decoder& d);
};

enum class TimestampsToReturn : int32_t { kSource = 0, kServer = 1, kBoth = 2, kNeither = 3 };

struct ReadValueId {
  NodeId node;
  uint32_t attribute_id = 13;  // Value
  std::string index_range;
  // Takes the node by value and moves it in, so a temporary is not copied. Reads the whole value
  // unless another attribute is named, as the index range stays empty.
  static ReadValueId Of(NodeId node, uint32_t attribute_id = 13) { return {std::move(node), attribute_id, {}}; }
};

struct ReadRequest {
  RequestHeader header;
  // 0 asks the server for a fresh value rather than one from its cache.
  double max_age_ms = 0;
  TimestampsToReturn timestamps = TimestampsToReturn::kBoth;
  std::span<const ReadValueId> nodes;  // the caller's: requests are encoded, never kept
  void Encode(Encoder& e) const;
};

struct ReadResponse {
  ResponseHeader header;
  std::vector<DataValue> results;
  bool Decode(Decoder& d);
};

struct WriteValue {
  NodeId node;
  uint32_t attribute_id = 13;
  DataValue value;
};

struct WriteRequest {
  RequestHeader header;
  // Does not own its elements, so the array behind it must live until Encode has returned.
  std::span<const WriteValue> nodes;
  void Encode(Encoder& e) const;
};

struct WriteResponse {
  ResponseHeader header;
  std::vector<StatusCode> results;
  bool Decode(Decoder& d);
};

enum class BrowseDirection : int32_t { kForward = 0, kInverse = 1, kBoth = 2 };
// The values are single bits so that they can be combined in BrowseDescription::node_class_mask:
// kObject | kVariable is 1 + 2 = 3 and returns only those two classes.
enum class NodeClass : int32_t {
  kUnspecified = 0, kObject = 1, kVariable = 2, kMethod = 4, kObjectType = 8, kVariableType = 16,
  kReferenceType = 32, kDataType = 64, kView = 128,
};

struct BrowseDescription {
  NodeId node;
  BrowseDirection direction = BrowseDirection::kForward;
  NodeId reference_type = NodeId::Numeric(0, 33);  // HierarchicalReferences
  // True also follows types derived from reference_type; with false only references of exactly
  // that type match.
  bool include_subtypes = true;
  uint32_t node_class_mask = 0;  // all classes
  uint32_t result_mask = 0x3F;   // every field of the reference
};

struct ReferenceDescription {
  NodeId reference_type;
  bool is_forward = true;
  ExpandedNodeId node;
  QualifiedName browse_name;
  LocalizedText display_name;
  NodeClass node_class = NodeClass::kUnspecified;
  ExpandedNodeId type_definition;
  bool Decode(Decoder& d);
};

struct BrowseResult {
  StatusCode status;
  // Empty when the references are complete. Otherwise it is handed back unchanged in a
  // BrowseNextRequest to get the rest or to release it.
  std::string continuation_point;
  std::vector<ReferenceDescription> references;
  bool Decode(Decoder& d);
};

struct BrowseRequest {
  RequestHeader header;
  // 0 sets no limit from the client's side; the server may still split the answer and return a
  // continuation point.
  uint32_t max_references_per_node = 0;
  std::vector<BrowseDescription> nodes;
  void Encode(Encoder& e) const;
};

struct BrowseNextRequest {
  RequestHeader header;
  // True frees the continuation points on the server without returning more references, for a
  // browse that is given up early.
  bool release = false;
  std::vector<std::string> continuation_points;
  void Encode(Encoder& e) const;
};

// Browse and BrowseNext answer alike.
struct BrowseResponse {
  ResponseHeader header;
  std::vector<BrowseResult> results;
  bool Decode(Decoder& d);
};

// Deletes one subscription; its response is a header only.
struct DeleteSubscriptionsRequest {
  RequestHeader header;
  uint32_t id = 0;
  void Encode(Encoder& e) const {
    header.Encode(e);
    // The service takes an array of ids, so a single one is sent as the count 1 followed by the
    // id.
    e.Int32(1);
    e.UInt32(id);
  }
};

// Decodes an array of T (each with a Decode member) with the decoder's length checks.
template <class T>
bool DecodeArray(Decoder& d, std::vector<T>& out) {
  size_t n = 0;
  // T's encoded size is not known here, so the least possible, 1 byte per element, goes to the
  // check together with the size in memory. It runs before the resize, so a rejected count
  // allocates nothing.
  if (!d.ArrayLength(n, 1, sizeof(T))) return false;
  out.resize(n);
  // Elements are filled in place; if one fails, out keeps its full length with the remaining items
  // at their defaults, so it must not be used after false.
  for (T& item : out)
    if (!item.Decode(d)) return false;
  return true;
}
// Separate from DecodeArray because std::string has no Decode member.
bool DecodeStrings(Decoder& d, std::vector<std::string>& out);
// Per-operation diagnostics are not asked for (ReturnDiagnostics 0); reads past any.
bool SkipDiagnostics(Decoder& d);
void EncodeStrings(Encoder& e, const std::vector<std::string>& v);

}  // namespace varnu::ua
