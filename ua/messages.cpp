/*
 * Writes service requests to and reads service responses from the binary encoding, field by field.
 * The order of calls in each method is the wire format, so moving a line changes the message even
 * though it still compiles. Requests write their RequestHeader first and responses read their
 * ResponseHeader first, with nested structures handling their own fields. Arrays are an Int32
 * count followed by the elements. Decoding stops at the first field that fails and returns false,
 * leaving the object partly filled, so its contents count only after true.
 */
#include "ua/messages.h"

namespace varnu::ua {
// The entries vary in length, so each has to be decoded to find where the next begins. Nothing is
// kept.
bool SkipDiagnostics(Decoder& d) {
  size_t n = 0;
  if (!d.ArrayLength(n)) return false;
  for (size_t i = 0; i < n; ++i) {
    DiagnosticInfo info;
    if (!d.DiagnosticInfo(info)) return false;
  }
  return true;
}

namespace {

// A StatusCode array followed by its diagnostics, as the per-operation results come.
bool DecodeResults(Decoder& d, std::vector<StatusCode>& results) {
  size_t n = 0;
  // A StatusCode takes 4 bytes on the wire; that and its size in memory go to the length check,
  // which has to pass before the vector is resized.
  if (!d.ArrayLength(n, 4, sizeof(StatusCode))) return false;
  results.resize(n);
  for (StatusCode& s : results)
    if (!d.StatusCode(s)) return false;
  return SkipDiagnostics(d);
}

}  // namespace

bool DecodeStrings(Decoder& d, std::vector<std::string>& out) {
  size_t n = 0;
  // 4 bytes is the least a string can take, namely its Int32 length, which is there even for an
  // empty or null string.
  if (!d.ArrayLength(n, 4, sizeof(std::string))) return false;
  out.resize(n);
  for (std::string& s : out)
    if (!d.Text(s)) return false;
  return true;
}

// An empty vector is written as an array of length 0, not as the null array that other methods
// write with -1.
void EncodeStrings(Encoder& e, const std::vector<std::string>& v) {
  e.Int32(static_cast<int32_t>(v.size()));
  for (const std::string& s : v) e.Text(s);
}

// Fields this struct has no member for are still written, as null or empty values, because the
// reader finds each field only by its position.
void RequestHeader::Encode(Encoder& e) const {
  e.NodeId(authentication_token);
  e.DateTime(timestamp);
  e.UInt32(request_handle);
  e.UInt32(return_diagnostics);
  e.String(String::Null());  // audit entry id
  e.UInt32(timeout_hint_ms);
  e.ExtensionObject({});     // additional header
}

bool ResponseHeader::Decode(Decoder& d) {
  ExtensionObject additional;
  // The && chain evaluates left to right and stops at the first failure, so it both fixes the
  // field order and prevents reading on from a wrong position. The additional header is decoded
  // only to move past it to the body.
  return d.DateTime(timestamp) && d.UInt32(request_handle) && d.StatusCode(service_result) &&
         d.DiagnosticInfo(service_diagnostics) && DecodeStrings(d, string_table) && d.ExtensionObject(additional);
}

void OpenSecureChannelRequest::Encode(Encoder& e) const {
  header.Encode(e);
  e.UInt32(0);  // client protocol version
  // 0 asks for a new channel and 1 renews the security token of the existing one.
  e.Int32(renew ? 1 : 0);
  e.Int32(static_cast<int32_t>(mode));
  e.ByteString(client_nonce, client_nonce.empty());
  e.UInt32(requested_lifetime_ms);
}

bool OpenSecureChannelResponse::Decode(Decoder& d) {
  return header.Decode(d) && d.UInt32(server_protocol_version) && d.UInt32(token.channel_id) &&
         d.UInt32(token.token_id) && d.DateTime(token.created_at) && d.UInt32(token.revised_lifetime_ms) &&
         d.ByteString(server_nonce);
}

// The enumeration is read into a plain Int32 and cast only after every field has been read. The
// cast does not check the range, so a number with no named enumerator is kept as it came and code
// that switches on it must allow for that.
bool ApplicationDescription::Decode(Decoder& d) {
  int32_t type = 0;
  if (!d.Text(application_uri) || !d.Text(product_uri) || !d.LocalizedText(application_name) || !d.Int32(type) ||
      !d.Text(gateway_server_uri) || !d.Text(discovery_profile_uri) || !DecodeStrings(d, discovery_urls))
    return false;
  application_type = static_cast<ApplicationType>(type);
  return true;
}

void ApplicationDescription::Encode(Encoder& e) const {
  e.Text(application_uri);
  e.Text(product_uri);
  e.LocalizedText(application_name);
  e.Int32(static_cast<int32_t>(application_type));
  // The optional URIs go out as null strings when empty, which the encoding keeps distinct from a
  // string of length 0.
  e.String(gateway_server_uri.empty() ? String::Null() : String{gateway_server_uri, false});
  e.String(discovery_profile_uri.empty() ? String::Null() : String{discovery_profile_uri, false});
  EncodeStrings(e, discovery_urls);
}

bool UserTokenPolicy::Decode(Decoder& d) {
  int32_t type = 0;
  if (!d.Text(policy_id) || !d.Int32(type) || !d.Text(issued_token_type) || !d.Text(issuer_endpoint_url) ||
      !d.Text(security_policy_uri))
    return false;
  token_type = static_cast<UserTokenType>(type);
  return true;
}

// The server description and the token policies decode themselves in the middle of this chain. On
// failure security_mode is not assigned, so a fresh object still says kInvalid.
bool EndpointDescription::Decode(Decoder& d) {
  int32_t mode = 0;
  if (!d.Text(endpoint_url) || !server.Decode(d) || !d.ByteString(server_certificate) || !d.Int32(mode) ||
      !d.Text(security_policy_uri) || !DecodeArray(d, user_identity_tokens) || !d.Text(transport_profile_uri) ||
      !d.Byte(security_level))
    return false;
  security_mode = static_cast<MessageSecurityMode>(mode);
  return true;
}

void GetEndpointsRequest::Encode(Encoder& e) const {
  header.Encode(e);
  e.Text(endpoint_url);
  // A length of -1 is a null array with no elements after it, so neither list narrows the answer.
  e.Int32(-1);  // locale ids
  e.Int32(-1);  // profile uris
}

bool GetEndpointsResponse::Decode(Decoder& d) { return header.Decode(d) && DecodeArray(d, endpoints); }

void SignatureData::Encode(Encoder& e) const {
  // With no signature to give, both parts are still written, so the structure keeps its place in
  // the message.
  e.String(algorithm.empty() ? String::Null() : String{algorithm, false});
  e.ByteString(signature, signature.empty());
}

bool SignatureData::Decode(Decoder& d) { return d.Text(algorithm) && d.ByteString(signature); }

void CreateSessionRequest::Encode(Encoder& e) const {
  header.Encode(e);
  client.Encode(e);
  e.String(String::Null());  // server uri
  e.Text(endpoint_url);
  e.Text(session_name);
  e.ByteString(client_nonce, client_nonce.empty());
  e.ByteString(client_certificate, client_certificate.empty());
  e.Double(requested_timeout_ms);
  e.UInt32(max_response_message_size);
}

bool CreateSessionResponse::Decode(Decoder& d) {
  if (!header.Decode(d) || !d.NodeId(session_id) || !d.NodeId(authentication_token) || !d.Double(revised_timeout_ms) ||
      !d.ByteString(server_nonce) || !d.ByteString(server_certificate) || !DecodeArray(d, server_endpoints))
    return false;
  size_t software_certificates = 0;  // signed software certificates: read past them
  // Each certificate entry is two byte strings, so it takes at least two 4-byte lengths, hence 8.
  // They have to be read although unused, because the server's signature and the size limit come
  // after them.
  if (!d.ArrayLength(software_certificates, 8)) return false;
  for (size_t i = 0; i < software_certificates; ++i) {
    std::string data, signature;
    if (!d.ByteString(data) || !d.ByteString(signature)) return false;
  }
  return server_signature.Decode(d) && d.UInt32(max_request_message_size);
}

// The wire order is not the order of the struct's members: the locale ids come before the identity
// token although they are declared last.
void ActivateSessionRequest::Encode(Encoder& e) const {
  header.Encode(e);
  client_signature.Encode(e);
  e.Int32(-1);  // client software certificates
  EncodeStrings(e, locale_ids);
  e.ExtensionObject(user_identity_token);
  user_token_signature.Encode(e);
}

bool ActivateSessionResponse::Decode(Decoder& d) {
  return header.Decode(d) && d.ByteString(server_nonce) && DecodeResults(d, results);
}

void ReadRequest::Encode(Encoder& e) const {
  header.Encode(e);
  e.Double(max_age_ms);
  e.Int32(static_cast<int32_t>(timestamps));
  // The count must match the elements that follow. Each element is four fields, including a data
  // encoding that ReadValueId has no member for.
  e.Int32(static_cast<int32_t>(nodes.size()));
  for (const ReadValueId& r : nodes) {
    e.NodeId(r.node);
    e.UInt32(r.attribute_id);
    e.String(r.index_range.empty() ? String::Null() : String{r.index_range, false});
    e.QualifiedName({0, String::Null()});  // data encoding: the default
  }
}

bool ReadResponse::Decode(Decoder& d) {
  if (!header.Decode(d)) return false;
  size_t n = 0;
  // An encoded DataValue can be as small as its one mask byte, so 1 is the least size per element;
  // its size in memory is much larger, which is why both are passed.
  if (!d.ArrayLength(n, 1, sizeof(DataValue))) return false;
  results.resize(n);
  for (DataValue& v : results)
    if (!d.DataValue(v)) return false;
  return SkipDiagnostics(d);
}

void WriteRequest::Encode(Encoder& e) const {
  header.Encode(e);
  // Same layout as a read, with the value itself in place of the data encoding.
  e.Int32(static_cast<int32_t>(nodes.size()));
  for (const WriteValue& w : nodes) {
    e.NodeId(w.node);
    e.UInt32(w.attribute_id);
    e.String(String::Null());  // index range
    e.DataValue(w.value);
  }
}

bool WriteResponse::Decode(Decoder& d) { return header.Decode(d) && DecodeResults(d, results); }

// The node and type definition are expanded ids, which may name a node on another server, while
// the reference type is a plain NodeId.
bool ReferenceDescription::Decode(Decoder& d) {
  int32_t cls = 0;
  if (!d.NodeId(reference_type) || !d.Boolean(is_forward) || !d.ExpandedNodeId(node) || !d.QualifiedName(browse_name) ||
      !d.LocalizedText(display_name) || !d.Int32(cls) || !d.ExpandedNodeId(type_definition))
    return false;
  node_class = static_cast<NodeClass>(cls);
  return true;
}

bool BrowseResult::Decode(Decoder& d) {
  // Runs once per browsed node, called from DecodeArray in BrowseResponse, and calls DecodeArray
  // again for that node's references.
  return d.StatusCode(status) && d.ByteString(continuation_point) && DecodeArray(d, references);
}

void BrowseRequest::Encode(Encoder& e) const {
  header.Encode(e);
  // The view is a structure of three fields: a null id, an empty timestamp and version 0. All
  // three must be written even when no view is chosen.
  e.NodeId(NodeId());  // view: the whole address space
  e.DateTime({});
  e.UInt32(0);
  e.UInt32(max_references_per_node);
  e.Int32(static_cast<int32_t>(nodes.size()));
  for (const BrowseDescription& b : nodes) {
    e.NodeId(b.node);
    e.Int32(static_cast<int32_t>(b.direction));
    e.NodeId(b.reference_type);
    e.Boolean(b.include_subtypes);
    e.UInt32(b.node_class_mask);
    e.UInt32(b.result_mask);
  }
}

void BrowseNextRequest::Encode(Encoder& e) const {
  header.Encode(e);
  // The release flag comes before the list and applies to every continuation point in it.
  e.Boolean(release);
  e.Int32(static_cast<int32_t>(continuation_points.size()));
  for (const std::string& cp : continuation_points) e.ByteString(cp);
}

bool BrowseResponse::Decode(Decoder& d) { return header.Decode(d) && DecodeArray(d, results) && SkipDiagnostics(d); }

}  // namespace varnu::ua
