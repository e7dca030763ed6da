/*
 * Makes one blocking GraphQL login request with libcurl and boils the answer down to a token or an
 * empty string. The request function checks from the outside in: transfer, HTTP status, nesting
 * depth, JSON form, GraphQL errors, then the data itself. The exported function logs the outcome
 * and returns a token only when the server's own verdict is good, so its caller sees the same
 * empty string for every kind of failure.
 */
#include "alarms/login.h"

#include <curl/curl.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "alarms/config.h"
#include "common/base/json_depth.h"
#include "common/base/quote.h"
#include "common/base/status.h"
#include "common/log/logger.h"

namespace varnu::alarms {
namespace {

using json = nlohmann::json;
using log::Log;

// A login answer is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxAnswerBytes = 1u << 20;
// The login has no deadline of its own in the protocol; a server that accepts the
// connection and never answers must still not hold the collector forever.
constexpr long kLoginTimeoutSeconds = 60;

// libcurl may call this many times for one answer, so the limit applies to the running total.
// Returning fewer bytes than were offered makes curl_easy_perform fail, which Login reports as a
// transfer error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * n > kMaxAnswerBytes) return 0;  // aborts the transfer
  body->append(data, size * n);
  return size * n;
}

// A missing key, a null and a value of another type all come back as an empty string.
std::string Text(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<LoginAnswer> Login(const AlarmConfig& config) {
  const json request = {{"query", kLoginDocument},
                        {"variables", {{"password", config.GRAPHQL_PASSWORD}, {"username", config.GRAPHQL_USERNAME}}}};
  // CURLOPT_POSTFIELDS keeps only the pointer, so this string has to outlive curl_easy_perform.
  const std::string body = request.dump();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Status::Error("cannot make an HTTP client");
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, config.GRAPHQL_URL.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // straight to the server
  // The same trusted authorities as every other TLS connection of the gateway: the system's,
  // or the file OpenSSL's SSL_CERT_FILE names.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kLoginTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Checked before the status, because an answer cut off at the size limit can still carry a 200.
  if (rc != CURLE_OK) return Status::Error(std::string("Post \"") + RedactUrl(config.GRAPHQL_URL) + "\": " + curl_easy_strerror(rc));
  if (status != 200)
    return Status::Error("non-200 OK status code: " + std::to_string(status) + " body: " + Quote(Excerpt(answer)));
  // Measured on the raw text, before the parser builds a tree of that depth.
  if (JsonDepth(answer) > kMaxJsonDepth) return Status::Error("the answer is nested too deeply");
  const json doc = json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Status::Error("the answer is not a JSON object");
  // A null "errors" counts as none, but an empty array is still taken as a failure.
  if (const auto errors = doc.find("errors"); errors != doc.end() && !errors->is_null())
    return Status::Error("graphql: " + Excerpt(errors->dump()));
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return Status::Error("the answer has no data");
  const auto login = data->find("login");
  LoginAnswer out;
  // A missing or null login is not an error here: the blank answer fails later, in LogIntoGraphQL,
  // with an empty code and description.
  if (login == data->end() || !login->is_object()) return out;
  out.Token = Text(*login, "token");
  if (const auto user = login->find("user"); user != login->end() && user->is_object()) {
    out.FullName = Text(*user, "fullName");
    out.ID = Text(*user, "id");
  }
  // HasError only says that the object came. A successful login has one too, with the description
  // "Success".
  if (const auto error = login->find("error"); error != login->end() && error->is_object()) {
    out.HasError = true;
    out.Code = Text(*error, "code");
    out.Description = Text(*error, "description");
  }
  return out;
}

}  // namespace

std::string LogIntoGraphQL() {
  auto answer = Login(GlobalConfig());
  if (!answer.ok()) {
    Log().Warnf("Error while login: {}", answer.status().message());
    return "";
  }
  Log().Debugf("Login Response: user={{{} {}}} error={{{} {}}}", answer->FullName, answer->ID, answer->Code,
               answer->Description);
  // The exact text decides, not the token: a token that comes with another description is dropped.
  if (answer->Description == "Success") {
    if (!answer->Token.empty()) {
      Log().Infof("Login successful as {}", answer->FullName);
      return answer->Token;
    }
    Log().Errorf("Login failed: Unknown error");
    return "";
  }
  Log().Errorf("Login failed: Code={}, Description={}", answer->Code, answer->Description);
  return "";
}

}  // namespace varnu::alarms
