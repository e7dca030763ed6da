/*
 * Builds the result in place from parser events, with a stack of frames that mirrors the open
 * collections. Each start or scalar event is counted and charged to the budget first, then stored
 * by the kind of the top frame: into a record's member, a list, a map, or nowhere when the key is
 * unknown. A record or map frame alternates between expecting a key and expecting its value. The
 * first error comes back as a Status with the path to the node, and the target may then be half
 * filled.
 */
#include "common/payload/builder.h"

#include <cmath>
#include <limits>

#include "common/base/quote.h"
#include "common/payload/resolve.h"

namespace varnu::payload::internal {
namespace {

// Above this size a map checks its keys for duplicates through a hash set instead of a
// linear scan, so a map with a million keys costs linear time.
constexpr size_t kLinearKeyScan = 16;
// What one key takes in such a set: its node, the text's header and a bucket.
constexpr size_t kIndexEntryCost = 64;

std::string ScalarDescription(const ScalarEvent& s) { return "the scalar " + Quote(s.text); }

}  // namespace

Builder::Builder(Root root, const RecordSpec* spec, void* target, const DecodeLimits& limits)
    : root_(root), spec_(spec), target_(target), limits_(limits) {
  // Depth 64 reserves 65 frames. The cap of 256 keeps a very large max_depth from costing memory
  // up front; the stack still grows past it when needed.
  stack_.reserve(std::min<size_t>(limits_.max_depth + 1, 256));
}

Status Builder::Fail(std::string_view what) const {
  // The path to the node at fault, such as "[3].value[1].x". A frame below the top is
  // filling the child above it; the top frame names a key only while its value is due.
  std::string path;
  for (size_t i = 0; i < stack_.size(); ++i) {
    const Frame& f = stack_[i];
    const bool has_child = i + 1 < stack_.size();
    switch (f.kind) {
      case FrameKind::kBatch:
      case FrameKind::kList:
      case FrameKind::kStringList:
      case FrameKind::kBytes:
        // items counts the elements started, so the index of the last one is one less: 4 started
        // gives "[3]".
        if (f.items > 0) path += "[" + std::to_string(f.items - 1) + "]";
        break;
      case FrameKind::kRecord:
        // An unknown key has no FieldSpec, so its text comes from f.key, where RecordKey put it.
        if (has_child || !f.expect_key) path += "." + std::string(f.field ? f.field->key : f.key);
        break;
      case FrameKind::kMap:
        // Once a child collection has started, the key has been moved out of f.key into the map,
        // so it is read from the last entry. Before that it is still in f.key.
        if (has_child) path += "." + static_cast<const Value*>(f.target)->as_map().back().first;
        else if (!f.expect_key) path += "." + f.key;
        break;
      case FrameKind::kSkip:
        break;
    }
  }
  std::string msg = path.empty() ? std::string(what) : path + ": " + std::string(what);
  return Status::Error(std::move(msg));
}

// Adding a frame may move the whole stack in memory. Callers must therefore finish their changes
// to the parent frame before this call and not use a Frame reference after it.
Status Builder::Push(FrameKind kind, void* target) {
  Frame f;
  f.kind = kind;
  f.target = target;
  stack_.push_back(std::move(f));
  return Status::Ok();
}

// With no event at all the target keeps the empty value it was made with, which will do for a
// batch or a value but would pass off a default record as a decoded one.
Status Builder::Finish() const {
  if (!root_seen_ && root_ == Root::kRecord) return Status::Error("empty payload, expected a mapping");
  return Status::Ok();
}

Status Builder::StartSequence(std::string_view tag) { return StartCollection(true, tag); }
Status Builder::StartMapping(std::string_view tag) { return StartCollection(false, tag); }

// Runs before the node is stored, so the top frame is still its parent. A 20-byte text in a list
// costs 21 bytes plus two Values, a 5-byte text just the two Values. In a map the key pays for the
// whole pair, so its value adds no more than a long text. Nodes under an unknown key are dropped
// and cost nothing.
Status Builder::Charge(size_t text) {
  if (limits_.budget == nullptr) return Status::Ok();
  // Texts beyond the small-string buffer are on the heap; containers grow by doubling,
  // so an element may cost twice its size until the decode ends.
  size_t cost = text > 15 ? text + 1 : 0;
  if (stack_.empty()) {
    cost += sizeof(Value);
  } else {
    const Frame& f = stack_.back();
    switch (f.kind) {
      case FrameKind::kBatch: cost += 2 * spec_->record_size; break;
      case FrameKind::kRecord: break;  // keys and fields live in the record
      case FrameKind::kList: cost += 2 * sizeof(Value); break;
      // A key also goes into the map's duplicate index once the map is large.
      case FrameKind::kMap: cost += f.expect_key ? 2 * sizeof(ValueMap::value_type) + kIndexEntryCost : 0; break;
      case FrameKind::kStringList: cost += 2 * sizeof(std::string); break;
      case FrameKind::kBytes: cost += 2; break;
      case FrameKind::kSkip: cost = 0; break;
    }
  }
  return ChargeBytes(cost);
}

// charged_ grows only after the budget has agreed, so it is exactly what a caller may give back
// when this attempt is thrown away.
Status Builder::ChargeBytes(size_t bytes) {
  if (limits_.budget == nullptr || bytes == 0) return Status::Ok();
  if (!limits_.budget->Take(bytes)) return Fail("the memory budget for decoding is exhausted");
  charged_ += bytes;
  return Status::Ok();
}

// Both kinds of collection share this path. The node, budget, depth and tag checks come before
// anything is created, so a refused collection adds nothing to the target.
Status Builder::StartCollection(bool sequence, std::string_view tag) {
  if (++nodes_ > limits_.max_nodes)
    return Fail("more than " + std::to_string(limits_.max_nodes) + " nodes");
  if (Status s = Charge(0); !s.ok()) return s;
  // The stack does not hold the new frame yet: with a limit of 64, the 64th level is accepted and
  // the 65th refused.
  if (stack_.size() >= limits_.max_depth)
    return Fail("nested deeper than " + std::to_string(limits_.max_depth) + " levels");
  if (Status s = CheckCollectionTag(tag, sequence); !s.ok()) return Fail(s.message());
  const char* found = sequence ? "found a sequence" : "found a mapping";
  const auto make_value = [sequence] { return sequence ? Value::List() : Value::Map(); };
  const FrameKind value_frame = sequence ? FrameKind::kList : FrameKind::kMap;

  if (stack_.empty()) {
    root_seen_ = true;
    switch (root_) {
      case Root::kBatch:
        if (!sequence) return Fail("expected a sequence of mappings, found a mapping");
        return Push(FrameKind::kBatch, target_);
      case Root::kRecord:
        if (sequence) return Fail("expected a mapping, found a sequence");
        return Push(FrameKind::kRecord, target_);
      case Root::kValue: {
        Value* v = static_cast<Value*>(target_);
        *v = make_value();
        return Push(value_frame, v);
      }
    }
  }

  Frame& f = stack_.back();
  switch (f.kind) {
    case FrameKind::kBatch:
      // Counted before the type check, so that the error names this element and not the one before
      // it.
      ++f.items;
      if (sequence) return Fail(std::string("expected a mapping, ") + found);
      // The new record is filled through its address inside the batch. That address has to hold
      // until the record's frame is popped, and no further record is appended before then.
      return Push(FrameKind::kRecord, spec_->append_to(f.target));
    case FrameKind::kRecord: {
      if (f.expect_key) return Fail("mapping keys must be scalars");
      if (f.skip_value) {
        // The record is set to expect its next key now, because the end of the child only pops the
        // child's frame and tells the parent nothing. The same holds for the other cases that set
        // expect_key before Push.
        f.expect_key = true;
        f.skip_value = false;
        return Push(FrameKind::kSkip, nullptr);
      }
      const FieldSpec& field = *f.field;
      void* member = field.member(f.target);
      switch (field.kind) {
        case FieldKind::kAny: {
          Value* v = static_cast<Value*>(member);
          *v = make_value();
          f.expect_key = true;
          return Push(value_frame, v);
        }
        case FieldKind::kStringList:
          if (!sequence) return Fail(std::string("expected a list of texts, ") + found);
          // The sequence replaces what the member held instead of adding to it.
          static_cast<std::vector<std::string>*>(member)->clear();
          f.expect_key = true;
          return Push(FrameKind::kStringList, member);
        case FieldKind::kBytes:
          if (!sequence) return Fail(std::string("expected a list of bytes, ") + found);
          static_cast<std::string*>(member)->clear();
          f.expect_key = true;
          return Push(FrameKind::kBytes, member);
        case FieldKind::kString:
          return Fail(std::string("expected a text, ") + found);
        case FieldKind::kInt64:
          return Fail(std::string("expected an integer, ") + found);
      }
      return Fail("unknown field kind");
    }
    case FrameKind::kStringList:
    case FrameKind::kBytes:
      ++f.items;
      return Fail(std::string("expected a scalar, ") + found);
    case FrameKind::kList: {
      ++f.items;
      ValueList& list = static_cast<Value*>(f.target)->as_list();
      // The pointer into the list stays good while the child is open: the list gets its next
      // element only after the child's frame is gone.
      Value* v = &list.emplace_back(make_value());
      return Push(value_frame, v);
    }
    case FrameKind::kMap: {
      if (f.expect_key) return Fail("mapping keys must be scalars");
      f.expect_key = true;
      ValueMap& map = static_cast<Value*>(f.target)->as_map();
      // The key enters the map together with an empty collection, which the child frame then
      // fills. Fail relies on this entry being the last one while the child is open.
      Value* v = &map.emplace_back(std::move(f.key), make_value()).second;
      return Push(value_frame, v);
    }
    case FrameKind::kSkip:
      // Everything below an unknown key gets skip frames too, so that start and end events stay
      // paired and the depth limit still applies.
      return Push(FrameKind::kSkip, nullptr);
  }
  return Fail("unexpected collection");
}

// The value was built in place and the parent already updated at the start, so popping is all that
// is left. The front end must send one end for each start.
Status Builder::EndSequence() {
  stack_.pop_back();
  return Status::Ok();
}

Status Builder::EndMapping() {
  stack_.pop_back();
  return Status::Ok();
}

// Takes keys as well as values; in a record or map, expect_key tells which of the two this is. The
// text is charged before it is copied.
Status Builder::Scalar(const ScalarEvent& s) {
  if (++nodes_ > limits_.max_nodes)
    return Fail("more than " + std::to_string(limits_.max_nodes) + " nodes");
  if (Status st = Charge(s.text.size()); !st.ok()) return st;
  if (stack_.empty()) {
    root_seen_ = true;
    switch (root_) {
      case Root::kBatch: {
        // A null document is an empty batch; any other scalar is not a batch.
        if (s.plain && s.tag.empty() && IsNullText(s.text)) return Status::Ok();
        return Fail("expected a sequence of mappings, found " + ScalarDescription(s));
      }
      case Root::kRecord:
        return Fail("expected a mapping, found " + ScalarDescription(s));
      case Root::kValue: {
        Result<Value> v = ResolveScalar(s);
        if (!v.ok()) return Fail(v.status().message());
        *static_cast<Value*>(target_) = std::move(v).value();
        return Status::Ok();
      }
    }
  }
  Frame& f = stack_.back();
  switch (f.kind) {
    case FrameKind::kBatch:
      ++f.items;
      return Fail("expected a mapping, found " + ScalarDescription(s));
    case FrameKind::kRecord:
      if (f.expect_key) return RecordKey(f, s);
      // The value of an unknown key is dropped unresolved, so even a text that would not resolve
      // causes no error here.
      if (f.skip_value) {
        f.skip_value = false;
        f.expect_key = true;
        return Status::Ok();
      }
      if (Status st = SetField(f, s); !st.ok()) return st;
      f.expect_key = true;
      return Status::Ok();
    case FrameKind::kStringList: {
      ++f.items;
      auto* list = static_cast<std::vector<std::string>*>(f.target);
      // A plain, untagged null becomes an empty text and keeps its place in the list; a quoted one
      // is kept as text.
      if (s.plain && s.tag.empty() && IsNullText(s.text)) list->emplace_back();
      else list->emplace_back(s.text);
      return Status::Ok();
    }
    case FrameKind::kBytes: {
      ++f.items;
      Result<Value> v = ResolveScalar(s);
      if (!v.ok()) return Fail(v.status().message());
      // 0 and 255 pass, -1 and 256 do not. The value must also resolve to an integer: unlike an
      // integer field, a byte list takes no whole number written as a float.
      if (v->kind() != Value::Kind::kInt || v->as_int() < 0 || v->as_int() > 255)
        return Fail("expected a byte value 0..255, found " + ScalarDescription(s));
      static_cast<std::string*>(f.target)->push_back(static_cast<char>(v->as_int()));
      return Status::Ok();
    }
    case FrameKind::kList: {
      ++f.items;
      Result<Value> v = ResolveScalar(s);
      if (!v.ok()) return Fail(v.status().message());
      static_cast<Value*>(f.target)->as_list().push_back(std::move(v).value());
      return Status::Ok();
    }
    case FrameKind::kMap: {
      if (f.expect_key) return MapKey(f, s);
      Result<Value> v = ResolveScalar(s);
      if (!v.ok()) return Fail(v.status().message());
      f.expect_key = true;
      static_cast<Value*>(f.target)->as_map().emplace_back(std::move(f.key), std::move(v).value());
      return Status::Ok();
    }
    case FrameKind::kSkip:
      return Status::Ok();
  }
  return Fail("unexpected scalar");
}

Status Builder::RecordKey(Frame& f, const ScalarEvent& s) {
  const auto fields = spec_->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key != s.text) continue;
    // One bit for each declared field, by its position in the spec. The mask has 32 bits, so a
    // spec must not declare more than 32 fields.
    const uint32_t bit = uint32_t{1} << i;
    if (f.seen & bit) return Fail("duplicate key " + Quote(s.text));
    f.seen |= bit;
    f.field = &fields[i];
    f.expect_key = false;
    f.skip_value = false;
    return Status::Ok();
  }
  // Unknown keys are rare (a newer sender); a hash set keeps many of them linear.
  if (Status st = ChargeBytes(kIndexEntryCost + (s.text.size() > 15 ? s.text.size() + 1 : 0)); !st.ok()) return st;
  if (!f.index) f.index = std::make_unique<std::unordered_set<std::string>>();
  if (!f.index->emplace(s.text).second) return Fail("duplicate key " + Quote(s.text));
  // With field null and skip_value set, the next value is dropped whatever its type, and Fail
  // falls back to f.key for the path.
  f.field = nullptr;
  f.key.assign(s.text);
  f.expect_key = false;
  f.skip_value = true;
  return Status::Ok();
}

Status Builder::MapKey(Frame& f, const ScalarEvent& s) {
  const ValueMap& map = static_cast<Value*>(f.target)->as_map();
  // Up to 16 keys are each compared with the entries before them. The 17th finds 16 entries,
  // builds the index from them and from then on each key is looked up there. No earlier key can be
  // missed, since a key is expected only once the previous pair is in the map.
  if (map.size() < kLinearKeyScan) {
    for (const auto& [k, v] : map)
      if (k == s.text) return Fail("duplicate key " + Quote(s.text));
  } else {
    if (!f.index) {
      f.index = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& [k, v] : map) f.index->insert(k);
    }
    if (!f.index->emplace(s.text).second) return Fail("duplicate key " + Quote(s.text));
  }
  f.key.assign(s.text);
  f.expect_key = false;
  return Status::Ok();
}

Status Builder::SetField(Frame& f, const ScalarEvent& s) {
  const FieldSpec& field = *f.field;
  void* member = field.member(f.target);
  // Only a plain, untagged null empties a field; a quoted "null" is an ordinary text.
  const bool is_null = s.plain && s.tag.empty() && IsNullText(s.text);
  switch (field.kind) {
    case FieldKind::kString:
      if (is_null) static_cast<std::string*>(member)->clear();
      else static_cast<std::string*>(member)->assign(s.text);
      return Status::Ok();
    // A byte field also accepts a scalar, whose text is taken as the bytes; a sequence of numbers
    // goes through StartCollection instead.
    case FieldKind::kBytes:
      if (is_null) static_cast<std::string*>(member)->clear();
      else static_cast<std::string*>(member)->assign(s.text);
      return Status::Ok();
    case FieldKind::kStringList:
      if (is_null) {
        static_cast<std::vector<std::string>*>(member)->clear();
        return Status::Ok();
      }
      return Fail("expected a list of texts, found " + ScalarDescription(s));
    case FieldKind::kAny: {
      Result<Value> v = ResolveScalar(s);
      if (!v.ok()) return Fail(v.status().message());
      *static_cast<Value*>(member) = std::move(v).value();
      return Status::Ok();
    }
    case FieldKind::kInt64: {
      // A quoted "5" is a text and is refused, while a plain 5 goes on. A quoted scalar with a tag
      // goes on too, and its tag takes part in the resolving.
      if (!s.plain && s.tag.empty()) return Fail("expected an integer, found the text " + Quote(s.text));
      Result<Value> v = ResolveScalar(s);
      if (!v.ok()) return Fail(v.status().message());
      auto* out = static_cast<int64_t*>(member);
      switch (v->kind()) {
        case Value::Kind::kNull:
          *out = 0;
          return Status::Ok();
        case Value::Kind::kInt:
          *out = v->as_int();
          return Status::Ok();
        case Value::Kind::kFloat: {
          // A whole number written as a float (JSON writers do that) is accepted.
          const double d = v->as_float();
          // 3.0 is stored as 3 and 3.5 is refused. The upper bound is exclusive because 2^63 is
          // one more than an int64_t can hold, while -2^63 just fits. NaN fails the first
          // comparison and the infinities fail the range, so the cast below is defined for what
          // gets through.
          if (std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) {
            *out = static_cast<int64_t>(d);
            return Status::Ok();
          }
          break;
        }
        default:
          break;
      }
      return Fail("expected a 64-bit integer, found " + ScalarDescription(s));
    }
  }
  return Fail("unknown field kind");
}

}  // namespace varnu::payload::internal
