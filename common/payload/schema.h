// Internal to the codec: each record's YAML keys, in declaration order, with the kind of
// each field. The writer and the builder both work from these tables, so a record's
// layout is stated once.
#pragma once

#include <span>
#include <string_view>

#include "common/payload/records.h"

namespace varnu::payload::internal {

enum class FieldKind {
  kString,      // any scalar, as its text; null gives ""
  kInt64,       // an integer scalar
  kAny,         // any value, typed
  kStringList,  // a sequence of scalars
  kBytes,       // a sequence of integers 0..255 (a text is accepted too)
};

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  void* (*member)(void* record);
  bool only_with_category = false;  // Data.Category
};

struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
  void* (*append_to)(void* vector);  // emplace_back on a std::vector<R>, returns the element
  size_t record_size;                 // sizeof(R)
};

template <class R>
const RecordSpec& SpecOf();

template <class R>
inline const void* ConstMember(const FieldSpec& f, const R& r) {
  return f.member(const_cast<R*>(&r));
}

}  // namespace varnu::payload::internal
