/*
 * Converts node identifiers and GUIDs between text and the structs that hold them, with a base64
 * codec for opaque identifiers. ParseNodeId strips an optional namespace prefix, then lets the
 * one-letter kind decide how the rest is read, handing GUIDs and opaque values to ParseGuid and
 * Base64Decode. ToString takes the reverse path through Base64Encode and the GUID overload. No
 * state is kept between calls, and malformed text comes back as an error Status.
 */
#include "ua/node_id.h"

#include <charconv>
#include <cstdio>

#include "common/base/quote.h"

namespace varnu::ua {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended over the other
    // bits of n.
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    // "Ma" gives n = 0x4D6100, whose sextets 19, 22 and 4 print as "TWE"; there is no third byte,
    // so '=' fills the last place.
    out.push_back(i + 1 < in.size() ? kBase64[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kBase64[n & 63] : '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  // At most 6 bits are pending when a character arrives, so just the low 12 bits of acc matter and
  // older ones may shift out of the top. Fewer than 8 bits left at the end are dropped: "TWE"
  // carries 18 bits and yields 2 bytes.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) return Status::Error("invalid base64");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ToString(const Guid& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

Result<Guid> ParseGuid(std::string_view t) {
  // The length is tested first, so the fixed positions are read only in a text long enough to have
  // them.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')
    return Status::Error("invalid GUID " + Quote(t));
  std::string hex;
  for (char c : t)
    if (c != '-') hex.push_back(c);
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) {
    const int hi = Hex(hex[2 * i]), lo = Hex(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Status::Error("invalid GUID " + Quote(t));
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  Guid g;
  // The first byte written is the most significant: "09087e75" becomes 0x09087e75. Widening comes
  // before the shift because a byte of 0x80 or more shifted by 24 would not fit an int.
  g.data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  g.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

Result<NodeId> ParseNodeId(std::string_view text) {
  const auto invalid = [&](const std::string& why) {
    return Status::Error("invalid node id " + Quote(text) + ": " + why);
  };
  std::string_view rest = text;
  NodeId id;
  if (rest.substr(0, 4) == "nsu=") return invalid("namespace URIs are not supported");
  if (rest.substr(0, 4) == "svr=") return invalid("server indexes are not supported");
  if (rest.substr(0, 3) == "ns=") {
    const size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return invalid("missing ';' after the namespace");
    const std::string_view ns = rest.substr(3, semi - 3);
    // Parsed wider than the 16-bit field, so that 65536 is seen as too large instead of wrapping
    // to 0. The ptr test refuses trailing characters, as in "2x".
    uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(ns.data(), ns.data() + ns.size(), n);
    if (ns.empty() || ec != std::errc() || ptr != ns.data() + ns.size() || n > 0xFFFF)
      return invalid("bad namespace index");
    id.ns = static_cast<uint16_t>(n);
    rest.remove_prefix(semi + 1);
  }
  if (rest.size() < 2 || rest[1] != '=') return invalid("expected i=, s=, g= or b=");
  const std::string_view value = rest.substr(2);
  switch (rest[0]) {
    case 'i': {
      uint32_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return invalid("bad numeric identifier");
      id.kind = NodeId::Kind::kNumeric;
      id.numeric = n;
      return id;
    }
    case 's':
      id.kind = NodeId::Kind::kString;
      id.text = std::string(value);
      return id;
    case 'g': {
      auto g = ParseGuid(value);
      if (!g.ok()) return invalid("bad GUID");
      id.kind = NodeId::Kind::kGuid;
      id.guid = *g;
      return id;
    }
    case 'b': {
      auto bytes = Base64Decode(value);
      if (!bytes.ok()) return invalid("bad base64");
      id.kind = NodeId::Kind::kOpaque;
      // Opaque identifiers share `text` with string ones but hold decoded bytes, so `kind` must be
      // checked before the field is used as text.
      id.text = std::move(bytes).value();
      return id;
    }
    default:
      return invalid("expected i=, s=, g= or b=");
  }
}

std::string ToString(const NodeId& id) {
  std::string out = id.ns == 0 ? "" : "ns=" + std::to_string(id.ns) + ";";
  switch (id.kind) {
    case NodeId::Kind::kNumeric: return out + "i=" + std::to_string(id.numeric);
    case NodeId::Kind::kString: return out + "s=" + id.text;
    case NodeId::Kind::kGuid: return out + "g=" + ToString(id.guid);
    case NodeId::Kind::kOpaque: return out + "b=" + Base64Encode(id.text);
  }
  return out;
}

}  // namespace varnu::ua
