/*
 * Estimates the memory that decoded values occupy by walking them recursively. The HeldBytes
 * overloads count an object together with what it owns, while the one for Scalar counts only what
 * lies outside the element's slot, since the Variant has already counted its slots. HeapOf adds
 * the string buffers.
 */
#include "ua/types.h"

namespace varnu::ua {
namespace {

// Beyond the string object itself: its buffer, unless it fits inside (15 bytes here).
size_t HeapOf(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
size_t HeapOf(const String& s) { return HeapOf(s.text); }
size_t HeapOf(const std::optional<std::string>& s) { return s ? HeapOf(*s) : 0; }
size_t HeapOf(const NodeId& n) { return HeapOf(n.text); }

size_t HeldBytes(const DiagnosticInfo& d) {
  size_t bytes = sizeof d + HeapOf(d.additional_info);
  // One dereference for the optional, one for the Box; the nested object lives on the heap, so its
  // full size is added.
  if (d.inner) bytes += HeldBytes(**d.inner);
  return bytes;
}

// What one element holds outside the array's own slot.
size_t HeldBytes(const Scalar& s) {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        // The slot holds only the Box's pointer, so the object it points to counts in full.
        if constexpr (std::is_same_v<T, Box<String>> || std::is_same_v<T, Box<std::string>>) {
          return sizeof(*v) + HeapOf(*v);
        } else if constexpr (std::is_same_v<T, Box<NodeId>>) {
          return sizeof(*v) + HeapOf(*v);
        } else if constexpr (std::is_same_v<T, Box<ExpandedNodeId>>) {
          return sizeof(*v) + HeapOf(v->node) + HeapOf(v->namespace_uri);
        } else if constexpr (std::is_same_v<T, Box<QualifiedName>>) {
          return sizeof(*v) + HeapOf(v->name);
        } else if constexpr (std::is_same_v<T, Box<LocalizedText>>) {
          return sizeof(*v) + HeapOf(v->locale) + HeapOf(v->text);
        } else if constexpr (std::is_same_v<T, Box<ExtensionObject>>) {
          return sizeof(*v) + HeapOf(v->type_id) + HeapOf(v->body);
        } else if constexpr (std::is_same_v<T, Box<DataValue>> || std::is_same_v<T, Box<Variant>> ||
                             std::is_same_v<T, Box<DiagnosticInfo>>) {
          return HeldBytes(*v);
        } else {
          // Numbers, DateTime, Guid and StatusCode lie inside the slot.
          return 0;
        }
      },
      s);
}

}  // namespace

// Uses capacity, not size, since reserved slots take memory too: three doubles in a vector with
// room for four count as four slots.
size_t HeldBytes(const Variant& v) {
  size_t bytes = sizeof v + v.values.capacity() * sizeof(Scalar) + v.dimensions.capacity() * sizeof(int32_t);
  for (const Scalar& s : v.values) bytes += HeldBytes(s);
  return bytes;
}

// The Variant lies inside the DataValue, so its own size is subtracted to avoid counting it twice.
size_t HeldBytes(const DataValue& v) { return sizeof v + (v.value ? HeldBytes(*v.value) - sizeof(Variant) : 0); }

}  // namespace varnu::ua
