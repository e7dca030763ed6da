// A bound on the nesting of JSON from outside, checked before any recursive parser or
// serializer sees the text: a few hundred kilobytes of brackets would otherwise take the
// stack of whoever dumps or destroys the parsed document.
#pragma once

#include <string_view>

namespace varnu {

// Messages the gateway takes (broker bodies, GraphQL answers and alarms) are a few levels
// deep; anything deeper is not one of them.
inline constexpr int kMaxJsonDepth = 32;

// The deepest nesting of brackets outside strings in `text` (0 for a scalar).
int JsonDepth(std::string_view text);

}  // namespace varnu
