// Internal to the codec: the YAML writer. Output is the narrow block form that the fast
// scanner reads back.
#pragma once

#include <string>
#include <string_view>

#include "common/payload/schema.h"
#include "common/payload/value.h"

namespace varnu::payload::internal {

class Writer {
 public:
  explicit Writer(std::string& out, bool plain_keys = false) : out_(out), plain_keys_(plain_keys) {}

  // A batch: a block sequence of records at the left margin, or "[]".
  void Batch(const RecordSpec& spec, const void* first, size_t count, size_t stride,
             bool with_category);
  // A single record: a block mapping at the left margin.
  void Record(const RecordSpec& spec, const void* record, bool with_category);
  // A bare value as a whole document.
  void Document(const Value& v);

 private:
  void Indent(int n) { out_.append(static_cast<size_t>(n), ' '); }
  // Writes the fields of a record as a block mapping at column `indent`; when `inline_first`
  // the first key continues the current line (after "- ").
  void Fields(const RecordSpec& spec, const void* record, int indent, bool inline_first,
              bool with_category);
  // Writes what follows "key:" or "-": " scalar\n", or "\n" and a nested block.
  void AfterIndicator(const Value& v, int indent);
  void List(const ValueList& list, int indent, bool inline_first);
  void Map(const ValueMap& map, int indent, bool inline_first);
  void Scalar(const Value& v);  // scalars and empty collections
  void Quoted(std::string_view text);
  void Key(std::string_view key);
  void Int(int64_t v);
  void Float(double v);

  std::string& out_;
  const bool plain_keys_;  // map keys without quotes where that reads back the same
};

}  // namespace varnu::payload::internal
