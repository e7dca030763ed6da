// The YAML form of the records inside SendMessage.msg.
//
// Writing: a record is a block mapping with its lower-case keys in declaration order, every
// field present ("" for an empty text, null for an unset value, [] for an empty list); a
// batch is a block sequence of such mappings; a byte string is a sequence of byte values.
// Texts are always double-quoted, so a text that looks like a number or a boolean keeps its
// type.
//
// Reading: any YAML 1.1 document, JSON included. Unknown keys are ignored; missing keys
// leave the field empty. Duplicate keys, anchors and aliases, invalid UTF-8, documents
// above the size, depth or node limits give a decoding error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "common/payload/budget.h"
#include "common/payload/records.h"
#include "common/payload/value.h"

namespace varnu::payload {

// Sizes every daemon agrees on, so that whatever one sends the next accepts and can hand
// back: the largest `msg` of one SendMessage, what one pull hands out (a single record
// larger than that goes out alone, and no stored record is larger than a message), and
// the gRPC message around a msg.
inline constexpr size_t kMaxBatchBytes = size_t{64} << 20;
inline constexpr size_t kMaxPullBytes = size_t{32} << 20;
inline constexpr int kMaxGrpcMessageBytes = static_cast<int>(kMaxBatchBytes + (size_t{1} << 20));

// Bounds that keep a hostile payload from exhausting memory or the stack. The defaults
// are far above any record or command the gateway sends itself (a node counts each key,
// scalar and collection once; a reading is about a dozen nodes).
struct DecodeLimits {
  size_t max_bytes = kMaxBatchBytes;
  size_t max_depth = 64;
  size_t max_nodes = 4'000'000;
  // Charged for the memory the decoded records take, as they are built; the decode fails
  // (and budget->refused() says why) when the budget has no more.
  BudgetHold* budget = nullptr;
};

// For batches of readings between the daemons: any batch of up to kMaxBatchBytes in the
// block form the gateway writes (at least two bytes a node), so that a pull answer or its
// hand-back is never refused for its node count; memory is bounded by `budget`.
inline DecodeLimits BatchLimits(BudgetHold* budget = nullptr) {
  DecodeLimits l;
  l.max_nodes = kMaxBatchBytes / 2;
  l.budget = budget;
  return l;
}

enum class WithCategory : bool { kNo = false, kYes = true };

std::string Encode(std::span<const Data> batch, WithCategory category = WithCategory::kNo);
// Appends `reading` as one item of a batch, as Encode writes it: a batch of several is its
// items one after the other, so readings can be written as they are made and gathered into
// batches later.
void AppendBatchItem(std::string& out, const Data& reading);
std::string Encode(std::span<const FullAlarm> batch);
std::string Encode(const CMD& cmd);
// One alarm as a single mapping (the alarm store's value).
std::string Encode(const FullAlarm& alarm);
std::string Encode(const SetNode& set_node);
std::string Encode(const SetRootNode& set_root_node);
// A bare value as a YAML document (a scalar, or a block collection).
std::string EncodeValue(const Value& value);
// The same with map keys unquoted where they read back unchanged, for files people edit.
std::string EncodeValuePlainKeys(const Value& value);

// Batches: the document must be a sequence of mappings (or empty / null, giving an empty
// batch). R is Data or FullAlarm.
template <class R>
Result<std::vector<R>> DecodeBatch(std::string_view yaml, const DecodeLimits& limits = {});
// Single records: the document must be a mapping. R is CMD, SetNode or SetRootNode (Data
// and FullAlarm work too).
template <class R>
Result<R> DecodeRecord(std::string_view yaml, const DecodeLimits& limits = {});
// Any document as a Value; an empty document is null.
Result<Value> DecodeValue(std::string_view yaml, const DecodeLimits& limits = {});

}  // namespace varnu::payload
