// Letter case of identifiers, keys and keywords, which are ASCII (the locale never applies).
#pragma once

#include <string>
#include <string_view>

namespace varnu {

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace varnu
