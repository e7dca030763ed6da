// The login mutation, once per process, over HTTP(S) POST (libcurl; no proxy; the
// server's certificate and host name verified).
#pragma once

#include <string>

namespace varnu::alarms {

struct LoginAnswer {
  std::string Token;
  std::string FullName, ID;
  bool HasError = false;
  std::string Code, Description;
};

inline constexpr char kLoginDocument[] =
    "mutation ($password:String!$username:String!){login(username: $username, password: $password)"
    "{token,user{fullName,id},error{code,description}}}";

// Logs the outcome (never the token or the password) and gives the token, empty when the
// login failed.
std::string LogIntoGraphQL();

}  // namespace varnu::alarms
