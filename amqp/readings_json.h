// The JSON body of a pulled batch written straight from its stored text. The buffer hands
// out its stored form, in which every reading is spelled as the payload writer spells it;
// reading that form line by line (payload::ForEachWrittenReading) gives the body without
// building a value tree for every reading, which is most of what the bridge spends per
// reading otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "amqp/json_body.h"

namespace varnu::amqp {

struct ReadingsBody {
  std::string json;    // EncodeReadings of every reading
  size_t count = 0;    // readings in it, at least one
  AmqpFormat first;    // the first reading, for the log
};

// Nothing when the batch is not wholly in the writer's form, or holds a reading the full
// path would drop (incomplete, or a value JSON cannot carry): the full path then decides
// and logs. Where it gives a body, the full path would publish exactly that body, with
// every reading of the batch.
std::optional<ReadingsBody> ReadingsJson(std::string_view pulled);

}  // namespace varnu::amqp
