/*
 * Turns OPC UA built-in values into their binary wire form and back. Encoder appends to out_ and
 * reports no errors; Decoder walks in_ with pos_, fills the reference it is given and returns
 * false on failure. Composite values are built from the smaller methods, and Variant, Scalar and
 * DataValue call one another for nested content. The two halves mirror each other, so a change to
 * a mask bit or to field order must be made in both. Decoder checks lengths, a memory budget and
 * nesting depth before it allocates, and its first failure ends the whole decode.
 */
#include "ua/binary.h"

#include <cstring>

namespace varnu::ua {
namespace {

// Flag bits of a Variant's leading byte; the low six bits hold the type number. An Int32, type 6,
// is 0x06 as a scalar, 0x86 as an array and 0xC6 as an array with dimensions.
constexpr uint8_t kVariantArray = 0x80, kVariantDimensions = 0x40;

}  // namespace

// --- Encoder ---

void Encoder::Float(float v) {
  uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  Fixed(bits);
}

void Encoder::Double(double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  Fixed(bits);
}

// A length of -1 marks null, while 0 is a present but empty string, so the two stay distinct on
// the wire.
void Encoder::String(const ua::String& v) {
  if (v.null) {
    Int32(-1);
    return;
  }
  Int32(static_cast<int32_t>(v.text.size()));
  out_.append(v.text);
}

void Encoder::ByteString(std::string_view bytes, bool null) {
  if (null) {
    Int32(-1);
    return;
  }
  Int32(static_cast<int32_t>(bytes.size()));
  out_.append(bytes);
}

// The first three parts go out as integers and so take the wire's integer byte order; only data4
// is a plain run of bytes. Copying the whole struct would tie the output to the host's byte order.
void Encoder::Guid(const ua::Guid& v) {
  UInt32(v.data1);
  UInt16(v.data2);
  UInt16(v.data3);
  for (uint8_t b : v.data4) Byte(b);
}

// Picks the shortest form that holds the id. Namespace 0, id 85 takes two bytes; namespace 2, id
// 1000 takes four; namespace 0, id 300 also takes four because 300 exceeds 0xFF; namespace 300, id
// 5 needs the full seven. The flags share the leading byte with the form number, so they may use
// only bits above it.
void Encoder::NodeIdWithFlags(const ua::NodeId& v, uint8_t flags) {
  switch (v.kind) {
    // Inside this class the plain name NodeId is a method, so parameter types are spelled
    // ua::NodeId. Before :: the lookup ignores functions, which is why NodeId::Kind still finds
    // the type.
    case NodeId::Kind::kNumeric:
      if (v.ns == 0 && v.numeric <= 0xFF) {
        Byte(0x00 | flags);
        Byte(static_cast<uint8_t>(v.numeric));
      } else if (v.ns <= 0xFF && v.numeric <= 0xFFFF) {
        Byte(0x01 | flags);
        Byte(static_cast<uint8_t>(v.ns));
        UInt16(static_cast<uint16_t>(v.numeric));
      } else {
        Byte(0x02 | flags);
        UInt16(v.ns);
        UInt32(v.numeric);
      }
      return;
    case NodeId::Kind::kString:
      Byte(0x03 | flags);
      UInt16(v.ns);
      Text(v.text);
      return;
    case NodeId::Kind::kGuid:
      Byte(0x04 | flags);
      UInt16(v.ns);
      Guid(v.guid);
      return;
    case NodeId::Kind::kOpaque:
      Byte(0x05 | flags);
      UInt16(v.ns);
      ByteString(v.text);
      return;
  }
}

void Encoder::NodeId(const ua::NodeId& v) { NodeIdWithFlags(v, 0); }

// The optional parts are announced in the NodeId's own leading byte, so the flags must be known
// before the node is written. The URI precedes the server index. An empty URI that isn't null
// still sets its flag and is sent with length 0.
void Encoder::ExpandedNodeId(const ua::ExpandedNodeId& v) {
  uint8_t flags = 0;
  if (!v.namespace_uri.null) flags |= 0x80;
  if (v.server_index != 0) flags |= 0x40;
  NodeIdWithFlags(v.node, flags);
  if (flags & 0x80) String(v.namespace_uri);
  if (flags & 0x40) UInt32(v.server_index);
}

void Encoder::QualifiedName(const ua::QualifiedName& v) {
  UInt16(v.ns);
  String(v.name);
}

// The mask records which parts are present, so an absent locale stays distinct from an empty one.
// With text alone the mask is 0x02 and no locale bytes follow.
void Encoder::LocalizedText(const ua::LocalizedText& v) {
  Byte(static_cast<uint8_t>((v.locale ? 0x01 : 0) | (v.text ? 0x02 : 0)));
  if (v.locale) Text(*v.locale);
  if (v.text) Text(*v.text);
}

void Encoder::ExtensionObject(const ua::ExtensionObject& v) {
  NodeId(v.type_id);
  Byte(static_cast<uint8_t>(v.encoding));
  // With kNone the value ends after the encoding byte: not even a length is written, and the
  // decoder expects none.
  if (v.encoding != ua::ExtensionObject::Encoding::kNone) ByteString(v.body);
}

// Writes the value without a type tag, so the reader must already know the type. The std::get
// indexes have to stay in step with the order of alternatives in ua::Scalar; a mismatch throws
// std::bad_variant_access.
void Encoder::Scalar(const ua::Scalar& s) {
  switch (TypeOf(s)) {
    case TypeId::kNull: return;
    case TypeId::kBoolean: Boolean(std::get<1>(s)); return;
    case TypeId::kSByte: SByte(std::get<2>(s)); return;
    case TypeId::kByte: Byte(std::get<3>(s)); return;
    case TypeId::kInt16: Int16(std::get<4>(s)); return;
    case TypeId::kUInt16: UInt16(std::get<5>(s)); return;
    case TypeId::kInt32: Int32(std::get<6>(s)); return;
    case TypeId::kUInt32: UInt32(std::get<7>(s)); return;
    case TypeId::kInt64: Int64(std::get<8>(s)); return;
    case TypeId::kUInt64: UInt64(std::get<9>(s)); return;
    case TypeId::kFloat: Float(std::get<10>(s)); return;
    case TypeId::kDouble: Double(std::get<11>(s)); return;
    case TypeId::kString: String(*std::get<12>(s)); return;
    case TypeId::kDateTime: DateTime(std::get<13>(s)); return;
    case TypeId::kGuid: Guid(std::get<14>(s)); return;
    case TypeId::kByteString: ByteString(*std::get<15>(s)); return;
    case TypeId::kXmlElement: ByteString(*std::get<16>(s)); return;
    case TypeId::kNodeId: NodeId(*std::get<17>(s)); return;
    case TypeId::kExpandedNodeId: ExpandedNodeId(*std::get<18>(s)); return;
    case TypeId::kStatusCode: StatusCode(std::get<19>(s)); return;
    case TypeId::kQualifiedName: QualifiedName(*std::get<20>(s)); return;
    case TypeId::kLocalizedText: LocalizedText(*std::get<21>(s)); return;
    case TypeId::kExtensionObject: ExtensionObject(*std::get<22>(s)); return;
    case TypeId::kDataValue: DataValue(*std::get<23>(s)); return;
    case TypeId::kVariant: Variant(*std::get<24>(s)); return;
    case TypeId::kDiagnosticInfo: DiagnosticInfo(*std::get<25>(s)); return;
  }
}

void Encoder::Variant(const ua::Variant& v) {
  // A Null Variant is the single byte 0, whatever is_array says, because the decoder refuses
  // arrays of the Null type.
  if (v.type == TypeId::kNull) {
    Byte(0);
    return;
  }
  uint8_t mask = static_cast<uint8_t>(v.type);
  if (v.is_array) mask |= kVariantArray;
  if (v.is_array && !v.dimensions.empty()) mask |= kVariantDimensions;
  Byte(mask);
  if (v.is_array) {
    Int32(static_cast<int32_t>(v.values.size()));
    // Elements carry no tag of their own, so each must hold the type named in the mask; a
    // different one would be read back with the wrong layout.
    for (const ua::Scalar& s : v.values) Scalar(s);
    // Dimensions follow the elements and are written as given. The decoder accepts them only if
    // their product equals the element count: 2 and 3 fit six elements.
    if (mask & kVariantDimensions) {
      Int32(static_cast<int32_t>(v.dimensions.size()));
      for (int32_t d : v.dimensions) Int32(d);
    }
  } else if (!v.values.empty()) {
    Scalar(v.values.front());
  }
}

void Encoder::DataValue(const ua::DataValue& v) {
  uint8_t mask = 0;
  if (v.value) mask |= 0x01;
  if (v.status) mask |= 0x02;
  if (v.source_timestamp) mask |= 0x04;
  if (v.server_timestamp) mask |= 0x08;
  if (v.source_picoseconds) mask |= 0x10;
  if (v.server_picoseconds) mask |= 0x20;
  Byte(mask);
  if (v.value) Variant(*v.value);
  if (v.status) StatusCode(*v.status);
  if (v.source_timestamp) DateTime(*v.source_timestamp);
  // Write order isn't bit order: the source picoseconds (0x10) come right after the source
  // timestamp (0x04) and before the server timestamp (0x08).
  if (v.source_picoseconds) UInt16(*v.source_picoseconds);
  if (v.server_timestamp) DateTime(*v.server_timestamp);
  if (v.server_picoseconds) UInt16(*v.server_picoseconds);
}

void Encoder::DiagnosticInfo(const ua::DiagnosticInfo& v) {
  uint8_t mask = 0;
  if (v.symbolic_id) mask |= 0x01;
  if (v.namespace_uri) mask |= 0x02;
  if (v.localized_text) mask |= 0x04;
  if (v.locale) mask |= 0x08;
  if (v.additional_info) mask |= 0x10;
  if (v.inner_status) mask |= 0x20;
  if (v.inner) mask |= 0x40;
  Byte(mask);
  if (v.symbolic_id) Int32(*v.symbolic_id);
  if (v.namespace_uri) Int32(*v.namespace_uri);
  // The locale (0x08) goes before the localized text (0x04), against the order of their bits. The
  // decoder reads them in the same order.
  if (v.locale) Int32(*v.locale);
  if (v.localized_text) Int32(*v.localized_text);
  if (v.additional_info) Text(*v.additional_info);
  if (v.inner_status) StatusCode(*v.inner_status);
  // The first dereference opens the optional and the second the box it holds; the inner record is
  // then written whole by recursion.
  if (v.inner) DiagnosticInfo(**v.inner);
}

// --- Decoder ---

bool Decoder::Fail(std::string message) {
  if (status_.ok()) status_ = Status::Error(std::move(message) + " at byte " + std::to_string(pos_));
  pos_ = in_.size();
  return false;
}

bool Decoder::Skip(size_t n) {
  if (remaining() < n) return Fail("BadDecodingError: the message ends early");
  pos_ += n;
  return true;
}

bool Decoder::Boolean(bool& v) {
  uint8_t b = 0;
  if (!Byte(b)) return false;
  // Any nonzero byte counts as true, and v is left untouched if the read fails.
  v = b != 0;
  return true;
}
bool Decoder::SByte(int8_t& v) { return Signed(v); }
bool Decoder::Byte(uint8_t& v) { return Fixed(v); }
bool Decoder::Int16(int16_t& v) { return Signed(v); }
bool Decoder::UInt16(uint16_t& v) { return Fixed(v); }
bool Decoder::Int32(int32_t& v) { return Signed(v); }
bool Decoder::UInt32(uint32_t& v) { return Fixed(v); }
bool Decoder::Int64(int64_t& v) { return Signed(v); }
bool Decoder::UInt64(uint64_t& v) { return Fixed(v); }
bool Decoder::Float(float& v) {
  uint32_t bits = 0;
  if (!Fixed(bits)) return false;
  std::memcpy(&v, &bits, sizeof v);
  return true;
}
bool Decoder::Double(double& v) {
  uint64_t bits = 0;
  if (!Fixed(bits)) return false;
  std::memcpy(&v, &bits, sizeof v);
  return true;
}

// Takes memory from a budget shared by the whole decode, so many small allocations add up just as
// one large one does. Call it before allocating. Comparing first keeps the unsigned subtraction
// from wrapping round.
bool Decoder::Charge(size_t bytes) {
  if (bytes > budget_)
    return Fail("BadEncodingLimitsExceeded: decoding the message would take more than " +
                std::to_string(limits_.max_memory_per_byte) + " bytes of memory per byte received");
  budget_ -= bytes;
  return true;
}

// All three checks come before the copy, so a false length costs no memory: first the configured
// limit, then the bytes left, then the budget.
bool Decoder::Bytes(size_t n, std::string& out) {
  if (n > limits_.max_string_bytes) return Fail("BadEncodingLimitsExceeded: a string of " + std::to_string(n) + " bytes");
  if (remaining() < n) return Fail("BadDecodingError: a string runs past the end of the message");
  if (!Charge(n)) return false;
  out.assign(in_.substr(pos_, n));
  pos_ += n;
  return true;
}

bool Decoder::String(ua::String& v) {
  int32_t len = 0;
  if (!Int32(len)) return false;
  // Only -1 has a meaning among negative lengths. The check must precede the cast to size_t, which
  // would turn -2 into a huge number.
  if (len < -1) return Fail("BadDecodingError: negative string length");
  v.null = len == -1;
  if (v.null) {
    v.text.clear();
    return true;
  }
  return Bytes(static_cast<size_t>(len), v.text);
}

// Drops the difference between null and empty: both give an empty v. Use String where that
// matters.
bool Decoder::Text(std::string& v) {
  ua::String s;
  if (!String(s)) return false;
  v = std::move(s.text);
  return true;
}

bool Decoder::ByteString(std::string& v, bool* null) {
  ua::String s;
  if (!String(s)) return false;
  // Callers that don't pass a pointer see a null byte string as an empty one.
  if (null) *null = s.null;
  v = std::move(s.text);
  return true;
}

bool Decoder::Guid(ua::Guid& v) {
  if (!UInt32(v.data1) || !UInt16(v.data2) || !UInt16(v.data3)) return false;
  for (uint8_t& b : v.data4)
    if (!Byte(b)) return false;
  return true;
}

bool Decoder::NodeIdBody(uint8_t encoding, ua::NodeId& v) {
  // Clears what an earlier use of v left behind. The numeric forms never set kind, and the
  // shortest doesn't set ns, so they rely on the defaults.
  v = ua::NodeId();
  switch (encoding & 0x0F) {
    case 0x00: {
      uint8_t id = 0;
      if (!Byte(id)) return false;
      v.numeric = id;
      return true;
    }
    case 0x01: {
      uint8_t ns = 0;
      uint16_t id = 0;
      if (!Byte(ns) || !UInt16(id)) return false;
      v.ns = ns;
      v.numeric = id;
      return true;
    }
    case 0x02:
      return UInt16(v.ns) && UInt32(v.numeric);
    case 0x03:
      v.kind = NodeId::Kind::kString;
      return UInt16(v.ns) && Text(v.text);
    case 0x04:
      v.kind = NodeId::Kind::kGuid;
      return UInt16(v.ns) && Guid(v.guid);
    case 0x05:
      v.kind = NodeId::Kind::kOpaque;
      return UInt16(v.ns) && ByteString(v.text);
    default:
      return Fail("BadDecodingError: unknown NodeId encoding " + std::to_string(encoding & 0x0F));
  }
}

bool Decoder::NodeId(ua::NodeId& v) {
  uint8_t encoding = 0;
  if (!Byte(encoding)) return false;
  // The two top bits announce a URI and a server index. A plain NodeId has no place for them, and
  // ignoring them would leave those fields to be read as the next value.
  if (encoding & 0xC0) return Fail("BadDecodingError: ExpandedNodeId flags on a NodeId");
  return NodeIdBody(encoding, v);
}

bool Decoder::ExpandedNodeId(ua::ExpandedNodeId& v) {
  uint8_t encoding = 0;
  if (!Byte(encoding) || !NodeIdBody(encoding, v.node)) return false;
  // Resets both optional parts, so a reused v doesn't keep old values when the flags are absent.
  // They are then read in the order they were written, URI first.
  v.namespace_uri = String::Null();
  v.server_index = 0;
  if ((encoding & 0x80) && !String(v.namespace_uri)) return false;
  if ((encoding & 0x40) && !UInt32(v.server_index)) return false;
  return true;
}

bool Decoder::StatusCode(ua::StatusCode& v) {
  uint32_t u = 0;
  if (!UInt32(u)) return false;
  v = ua::StatusCode(u);
  return true;
}

bool Decoder::QualifiedName(ua::QualifiedName& v) { return UInt16(v.ns) && String(v.name); }

bool Decoder::LocalizedText(ua::LocalizedText& v) {
  uint8_t mask = 0;
  if (!Byte(mask)) return false;
  v = ua::LocalizedText();
  if (mask & 0x01) {
    v.locale.emplace();
    if (!Text(*v.locale)) return false;
  }
  if (mask & 0x02) {
    v.text.emplace();
    if (!Text(*v.text)) return false;
  }
  return true;
}

bool Decoder::ExtensionObject(ua::ExtensionObject& v) {
  uint8_t encoding = 0;
  if (!NodeId(v.type_id) || !Byte(encoding)) return false;
  // Checked before the cast, so the enum never gets a value outside 0 to 2.
  if (encoding > 2) return Fail("BadDecodingError: unknown ExtensionObject encoding");
  v.encoding = static_cast<ua::ExtensionObject::Encoding>(encoding);
  v.body.clear();
  if (encoding != 0) return ByteString(v.body);
  return true;
}

// Reads an array length and pays for the elements, so the caller may resize to n once this returns
// true. A length of -1, a null array, gives n = 0. On an early failure n may be unset.
bool Decoder::ArrayLength(size_t& n, size_t min_element_bytes, size_t element_memory) {
  int32_t len = 0;
  if (!Int32(len)) return false;
  if (len < -1) return Fail("BadDecodingError: negative array length");
  n = len < 0 ? 0 : static_cast<size_t>(len);
  if (n > limits_.max_array_length)
    return Fail("BadEncodingLimitsExceeded: an array of " + std::to_string(n) + " elements");
  // Every element takes at least min_element_bytes: a length the rest of the message
  // cannot hold is refused before anything is reserved for it.
  if (min_element_bytes > 0 && n > remaining() / min_element_bytes)
    return Fail("BadDecodingError: an array longer than the rest of the message");
  return Charge(n * element_memory);  // n <= 2^20, element_memory a struct's size: no overflow
}

namespace {
// Gives the fewest wire bytes one element can take, for the length check in ArrayLength. It must
// never be too high, or valid arrays would be refused. Strings count 4 for the length alone, a
// QualifiedName 2 + 4, and an ExtensionObject 3: the shortest NodeId plus the encoding byte.
size_t MinBytes(TypeId t) {
  switch (t) {
    case TypeId::kBoolean: case TypeId::kSByte: case TypeId::kByte: return 1;
    case TypeId::kInt16: case TypeId::kUInt16: return 2;
    case TypeId::kInt32: case TypeId::kUInt32: case TypeId::kFloat: case TypeId::kStatusCode:
    case TypeId::kString: case TypeId::kByteString: case TypeId::kXmlElement: return 4;
    case TypeId::kInt64: case TypeId::kUInt64: case TypeId::kDouble: case TypeId::kDateTime: return 8;
    case TypeId::kGuid: return 16;
    case TypeId::kQualifiedName: return 6;
    case TypeId::kExtensionObject: return 3;
    case TypeId::kNodeId: case TypeId::kExpandedNodeId: return 2;
    // The remaining types that reach this from Variant start with a mask byte, which may be all
    // there is.
    default: return 1;
  }
}
}  // namespace

// Reads one value of a type known beforehand. emplace selects the alternative and returns a
// reference to it, so the value is read in place; the indexes must match those in Encoder::Scalar.
// For boxed types && makes the charge come before the allocation.
bool Decoder::Scalar(TypeId type, ua::Scalar& v) {
  // A boxed alternative costs an allocation of its own beside the element pointing to it.
  const auto boxed = [this](size_t size) { return Charge(size + 16); };
  switch (type) {
    case TypeId::kNull: v = std::monostate(); return true;
    case TypeId::kBoolean: return Boolean(v.emplace<1>());
    case TypeId::kSByte: return SByte(v.emplace<2>());
    case TypeId::kByte: return Byte(v.emplace<3>());
    case TypeId::kInt16: return Int16(v.emplace<4>());
    case TypeId::kUInt16: return UInt16(v.emplace<5>());
    case TypeId::kInt32: return Int32(v.emplace<6>());
    case TypeId::kUInt32: return UInt32(v.emplace<7>());
    case TypeId::kInt64: return Int64(v.emplace<8>());
    case TypeId::kUInt64: return UInt64(v.emplace<9>());
    case TypeId::kFloat: return Float(v.emplace<10>());
    case TypeId::kDouble: return Double(v.emplace<11>());
    case TypeId::kString: return boxed(sizeof(ua::String)) && String(*v.emplace<12>());
    case TypeId::kDateTime: return DateTime(v.emplace<13>());
    case TypeId::kGuid: return Guid(v.emplace<14>());
    case TypeId::kByteString: return boxed(sizeof(std::string)) && ByteString(*v.emplace<15>());
    case TypeId::kXmlElement: return boxed(sizeof(std::string)) && ByteString(*v.emplace<16>());
    case TypeId::kNodeId: return boxed(sizeof(ua::NodeId)) && NodeId(*v.emplace<17>());
    case TypeId::kExpandedNodeId: return boxed(sizeof(ua::ExpandedNodeId)) && ExpandedNodeId(*v.emplace<18>());
    case TypeId::kStatusCode: return StatusCode(v.emplace<19>());
    case TypeId::kQualifiedName: return boxed(sizeof(ua::QualifiedName)) && QualifiedName(*v.emplace<20>());
    case TypeId::kLocalizedText: return boxed(sizeof(ua::LocalizedText)) && LocalizedText(*v.emplace<21>());
    case TypeId::kExtensionObject: return boxed(sizeof(ua::ExtensionObject)) && ExtensionObject(*v.emplace<22>());
    case TypeId::kDataValue: return boxed(sizeof(ua::DataValue)) && DataValue(*v.emplace<23>());
    case TypeId::kVariant: return boxed(sizeof(ua::Variant)) && Variant(*v.emplace<24>());
    case TypeId::kDiagnosticInfo: return boxed(sizeof(ua::DiagnosticInfo)) && DiagnosticInfo(*v.emplace<25>());
  }
  return Fail("BadDecodingError: unknown built-in type");
}

bool Decoder::Variant(ua::Variant& v) {
  // depth_ is shared with DataValue, so a Variant holding a DataValue holding a Variant counts as
  // three levels. This bounds the recursion and with it the stack.
  if (++depth_ > limits_.max_depth) return Fail("BadEncodingLimitsExceeded: values nested too deeply");
  // Lowers the depth again on each return below, so the elements of an array count as siblings and
  // not as ever deeper levels.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  uint8_t mask = 0;
  if (!Byte(mask)) return false;
  v = ua::Variant();
  const uint8_t type = mask & 0x3F;
  // Six bits can hold up to 63, more than there are built-in types, so the range is checked before
  // the cast to TypeId.
  if (type > kMaxBuiltinType) return Fail("BadDecodingError: unknown Variant type " + std::to_string(type));
  v.type = static_cast<TypeId>(type);
  if (!(mask & kVariantArray)) {
    if (mask & kVariantDimensions) return Fail("BadDecodingError: dimensions on a scalar Variant");
    if (v.type == TypeId::kNull) return true;
    if (!Charge(sizeof(ua::Scalar))) return false;
    v.values.resize(1);
    return Scalar(v.type, v.values[0]);
  }
  // Elements of the Null type take no bytes: such an array could claim any length.
  if (v.type == TypeId::kNull) return Fail("BadDecodingError: an array of the Null type");
  v.is_array = true;
  size_t n;
  // Charges for the element slots only; Scalar charges separately for what boxed elements and
  // strings add.
  if (!ArrayLength(n, MinBytes(v.type), sizeof(ua::Scalar))) return false;
  v.values.resize(n);
  for (ua::Scalar& s : v.values)
    if (!Scalar(v.type, s)) return false;
  if (mask & kVariantDimensions) {
    size_t dims;
    if (!ArrayLength(dims, 4, sizeof(int32_t))) return false;
    v.dimensions.resize(dims);
    // For six elements, dimensions 2 and 3 give 1, 2, 6 and pass; 4 and 2 give 4, then 8, cut to
    // 7, and fail. A zero brings the product to 0, which fits only an empty array. An empty
    // dimension list leaves 1, so it passes only for a single element.
    uint64_t product = 1;
    for (int32_t& d : v.dimensions) {
      if (!Int32(d)) return false;
      if (d < 0) return Fail("BadDecodingError: negative array dimension");
      product *= static_cast<uint64_t>(d);
      if (product > n) product = n + 1;  // no overflow: any excess is an error below
    }
    if (product != n) return Fail("BadDecodingError: array dimensions do not match the element count");
  }
  return true;
}

bool Decoder::DataValue(ua::DataValue& v) {
  if (++depth_ > limits_.max_depth) return Fail("BadEncodingLimitsExceeded: values nested too deeply");
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  uint8_t mask = 0;
  if (!Byte(mask)) return false;
  v = ua::DataValue();
  // & binds tighter than &&, so each line tests its bit first, and a field whose bit is clear
  // stays empty and consumes nothing.
  if (mask & 0x01 && !Variant(v.value.emplace())) return false;
  if (mask & 0x02 && !StatusCode(v.status.emplace())) return false;
  if (mask & 0x04 && !DateTime(v.source_timestamp.emplace())) return false;
  // Read before the server timestamp although its bit is higher, matching the order
  // Encoder::DataValue writes.
  if (mask & 0x10 && !UInt16(v.source_picoseconds.emplace())) return false;
  if (mask & 0x08 && !DateTime(v.server_timestamp.emplace())) return false;
  if (mask & 0x20 && !UInt16(v.server_picoseconds.emplace())) return false;
  return true;
}

bool Decoder::DiagnosticInfo(ua::DiagnosticInfo& v) {
  // Nested diagnostics have their own counter and limit, apart from the depth_ used by Variant and
  // DataValue.
  if (++diagnostic_depth_ > limits_.max_diagnostic_depth)
    return Fail("BadEncodingLimitsExceeded: DiagnosticInfo nested too deeply");
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{diagnostic_depth_};
  uint8_t mask = 0;
  if (!Byte(mask)) return false;
  v = ua::DiagnosticInfo();
  if (mask & 0x01 && !Int32(v.symbolic_id.emplace())) return false;
  if (mask & 0x02 && !Int32(v.namespace_uri.emplace())) return false;
  if (mask & 0x08 && !Int32(v.locale.emplace())) return false;
  if (mask & 0x04 && !Int32(v.localized_text.emplace())) return false;
  if (mask & 0x10 && !Text(v.additional_info.emplace())) return false;
  if (mask & 0x20 && !StatusCode(v.inner_status.emplace())) return false;
  // Charges for the inner record and its allocation before emplace creates it, then recurses. It
  // must stay last, because the inner record follows all fields of the outer one.
  if (mask & 0x40 && !(Charge(sizeof(ua::DiagnosticInfo) + 16) && DiagnosticInfo(*v.inner.emplace()))) return false;
  return true;
}

}  // namespace varnu::ua
