/*
 * Prints Value and Data readably when a codec test fails. googletest finds these overloads by
 * argument-dependent lookup, hence the types' own namespace.
 */
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "common/payload/codec.h"
#include "common/payload/codec_internal.h"

namespace varnu::payload {

inline void PrintTo(const Value& v, std::ostream* os) { *os << DebugString(v); }
inline void PrintTo(const Data& d, std::ostream* os) {
  *os << "Data{" << d.NodeId << ", " << DebugString(d.Value) << ", " << d.MongoId << ", "
      << d.Timestamp << ", " << d.Path << ", " << d.Category << "}";
}

}  // namespace varnu::payload
