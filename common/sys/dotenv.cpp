/*
 * Puts the NAME=value lines of a file into the process environment, each as soon as it is parsed.
 * LoadDotEnv cuts a line at its first "=", has ValidName check the left side and ParseValue
 * unquote the right. An error stops at the offending line, and the variables of earlier lines stay
 * set. Since setenv changes state shared by the whole process, the load belongs before other
 * threads start and before settings are looked up.
 */
#include "common/sys/dotenv.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace varnu::sys {
namespace {

// An .env file holds a handful of settings; anything larger is not one.
constexpr size_t kMaxLines = 10000;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Dots are allowed so that names like URL.AMQP_HOST, which Settings looks up, can be given here.
bool ValidName(std::string_view n) {
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  for (const char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}

// Whatever follows a closing quote is ignored.
Result<std::string> ParseValue(std::string_view v) {
  v = Trim(v);
  if (v.empty()) return std::string();
  if (v[0] == '\'') {
    const size_t end = v.find('\'', 1);
    if (end == std::string_view::npos) return Status::Error("unterminated single quote");
    return std::string(v.substr(1, end - 1));
  }
  if (v[0] == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') return out;
      // Taking the next character here keeps an escaped quote from ending the value.
      if (c == '\\' && i + 1 < v.size()) {
        const char e = v[++i];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          default: out.push_back(e); break;
        }
        continue;
      }
      out.push_back(c);
    }
    return Status::Error("unterminated double quote");
  }
  // The "#" needs a space before it: a#b # note gives a#b.
  const size_t comment = v.find(" #");
  return std::string(Trim(v.substr(0, comment)));
}

}  // namespace

Status LoadDotEnv(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    if (++number > kMaxLines) return Status::Error(path + ": more than 10000 lines");
    std::string_view l = Trim(line);
    if (l.empty() || l[0] == '#') continue;
    if (l.substr(0, 7) == "export ") l = Trim(l.substr(7));
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos)
      return Status::Error(path + ":" + std::to_string(number) + ": expected NAME=value");
    const std::string name(Trim(l.substr(0, eq)));
    if (!ValidName(name))
      return Status::Error(path + ":" + std::to_string(number) + ": invalid variable name");
    auto value = ParseValue(l.substr(eq + 1));
    if (!value.ok()) return value.status().Wrap(path + ":" + std::to_string(number));
    ::setenv(name.c_str(), value->c_str(), /*overwrite=*/0);
  }
  return Status::Ok();
}

}  // namespace varnu::sys
