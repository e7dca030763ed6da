// The "%q" form of a text in log lines and error messages: double quotes around it, with
// backslash escapes for quotes, backslashes, control characters, bytes that are not UTF-8
// (as \xHH) and invisible or line-breaking code points (as \uHHHH), so that one log entry
// always stays on one line and shows exactly which bytes a text held.
#pragma once

#include <string>
#include <string_view>

namespace varnu {

std::string Quote(std::string_view text);

// At most `max_bytes` of a text from outside (cut on a character boundary), with
// "... (N bytes)" added when it was cut, so that a huge message cannot flood a log.
std::string Excerpt(std::string_view text, size_t max_bytes = 256);

// An address as it may appear in a log line or an error: user name and password, if the
// authority holds any ("http://user:pw@proxy:3128"), become "xxxxx" ("http://xxxxx@proxy:3128").
// Works on malformed addresses too, which are the ones that end up in error messages.
std::string RedactUrl(std::string_view url);
// The address without its user information ("opc.tcp://user:pw@plc:4840" becomes
// "opc.tcp://plc:4840"), for protocols that carry no login in the address: what is sent
// to a server or dialled must not hold a password either.
std::string UrlWithoutUserInfo(std::string_view url);

}  // namespace varnu
