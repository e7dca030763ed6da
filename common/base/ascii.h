// Letter case and blanks of identifiers, keys, keywords and protocol texts, which are ASCII
// (the locale never applies).
#pragma once

#include <string>
#include <string_view>

namespace varnu {

inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiLowerHex(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `text` without leading and trailing ASCII white space.
inline std::string_view AsciiTrim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace varnu
