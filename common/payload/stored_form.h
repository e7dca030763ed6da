// The buffer stores every batch of readings in the writer's form with the category key.
// Connectors send exactly the writer's form without it, and pulls hand the stored form
// out, so decoding a batch into records only to write it again (the buffer) or to write
// JSON (the bridge) is wasted: the functions here read that form line by line, without
// building values, and check that every field is spelled as the writer spells it.
// Anything else (other YAML, values nested deeper than a list of scalars, escapes beyond
// \" and \\, texts the writer would spell otherwise) is refused, and the caller takes the
// full path. Where they accept a batch, they give what the full path gives.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/payload/value.h"

namespace varnu::payload {

// One reading as the writer wrote it: every field's text as it stands after "key: ", texts
// with their quotes.
struct WrittenReading {
  std::string_view nodeid;
  std::string_view value;  // a scalar; empty when the value is a list
  std::string_view list;   // the list's lines ("    - item\n" each) when it is one
  std::string_view mongoid;
  std::string_view timestamp;
  std::string_view path;
  std::string_view category;  // empty when the record has no category key
};

// Calls `each` for every reading of a batch in the writer's form, in order, while it
// returns true. False when the batch is not wholly in that form (or is empty), or `each`
// stopped it; `each` may have seen some readings by then.
bool ForEachWrittenReading(std::string_view batch, const std::function<bool(const WrittenReading&)>& each);

// Calls `each` with every item of a reading's list (the text after "    - "), in order,
// while it returns true; false when `each` stopped it.
bool ForEachWrittenItem(std::string_view list, const std::function<bool(std::string_view)>& each);

// The text of a double-quoted scalar in the writer's form (quotes included) without its
// escapes.
std::string UnquoteWritten(std::string_view quoted);
// The value of a reading as decoding gives it.
Value WrittenValue(const WrittenReading& reading);

struct StoredBatch {
  std::string yaml;    // the batch as stored, with a category key on every record
  size_t records = 0;  // at least one
};

// The buffer's stored form of a batch: Encode(DecodeBatch<Data>(batch), WithCategory::kYes).
std::optional<StoredBatch> StoredForm(std::string_view batch);

}  // namespace varnu::payload
