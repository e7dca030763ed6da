/*
 * Sends one JSON request per call with libcurl, blocking until the answer is complete or a time
 * limit ends it, and returns the status code with the body. Each call makes its own handle and
 * header list and frees both on return, so calls share no connection or other state here.
 */
#include "opcua/portal.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "common/base/quote.h"

namespace varnu::opcua {
namespace {

// Portal answers are small JSON documents (the datapoint ids of one request at most).
constexpr size_t kMaxAnswerBytes = 16u << 20;

// Returning fewer bytes than were delivered makes libcurl stop with a write error, so an answer
// above 16 MiB comes out of CallPortal as an error, not as a cut body.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * n > kMaxAnswerBytes) return 0;  // aborts the transfer
  body->append(data, size * n);
  return size * n;
}

// "PATCH" as an error names it: "Patch".
std::string MethodName(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i)
    out.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                           : std::tolower(static_cast<unsigned char>(method[i]))));
  return out;
}

}  // namespace

// Nothing is put between BaseURL and path, so the slash has to come from one of them.
std::string PortalUrl(const OpcuaOptions& options, std::string_view path) {
  return options.Protocol + "://" + options.BaseURL + std::string(path);
}

Result<PortalAnswer> CallPortal(const std::string& method, const std::string& url, const std::string& api_key,
                                const std::string& json_body, const PortalLimits& limits, PortalAuth auth) {
  const std::string where = MethodName(method) + " " + Quote(RedactUrl(url));
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Status::Error(where + ": cannot make an HTTP client");
  const std::string authorization =
      std::string("Authorization: ") + (auth == PortalAuth::kBearer ? "Bearer " : "") + api_key;
  curl_slist* raw_headers = curl_slist_append(nullptr, authorization.c_str());
  raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(raw_headers, curl_slist_free_all);
  PortalAnswer answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // POSTFIELDS makes libcurl send a body, while CUSTOMREQUEST above replaces only the method word.
  // The bytes are not copied, so json_body must stay unchanged until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body.size()));
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  // The same trusted authorities as every other TLS connection of the gateway.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode rc = curl_easy_perform(c);
  // Only transport failures end here: a 404 still gives CURLE_OK, so callers must look at the
  // status themselves.
  if (rc != CURLE_OK) return Status::Error(where + ": " + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace varnu::opcua
