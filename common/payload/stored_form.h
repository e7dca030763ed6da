// The buffer stores every batch of readings in the writer's form with the category key.
// Connectors send exactly the writer's form without it, so for them decoding the batch into
// records only to write it again is wasted: StoredForm checks, line by line and without
// building values, that a batch is in the writer's form, and gives the stored form directly.
// Anything else (other YAML, values nested deeper than a list of scalars, escapes beyond
// \" and \\, texts the writer would spell otherwise) gives nothing and the caller takes the full path. Where it
// gives a result, the result is Encode(DecodeBatch<Data>(batch), WithCategory::kYes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnu::payload {

struct StoredBatch {
  std::string yaml;    // the batch as stored, with a category key on every record
  size_t records = 0;  // at least one
};

std::optional<StoredBatch> StoredForm(std::string_view batch);

}  // namespace varnu::payload
