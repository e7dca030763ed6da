/*
 * Opens OPC UA sessions from the service configuration and keeps them alive. PrepareConnection
 * fetches the server's endpoints, has ClientOptsFromFlags choose one and fill in certificate,
 * identity and hooks, and then puts the choice through the certificate pin check. ConnectOpcua
 * connects with those options, keeps a newly staged pin only once a session exists, and hands the
 * client to a Connection. That object owns the client and a thread that reads the server's clock
 * at intervals until Close.
 */
#include "opcua/connect.h"

#include <ctime>
#include <filesystem>
#include <mutex>

#include "common/base/ascii.h"
#include "common/base/duration.h"
#include "common/base/quote.h"
#include "common/log/logger.h"
#include "common/sys/files.h"
#include "opcua/endpoints.h"
#include "opcua/left_sessions.h"
#include "opcua/metrics.h"
#include "opcua/server_pin.h"
#include "ua/node_id.h"
#include "ua/pki.h"
#include "ua/security_policy.h"

namespace varnu::opcua {
namespace {

using log::Log;
using ua::EndpointDescription;
using ua::UserTokenType;

// A new self-signed pair at the service file's paths; fatal when it cannot be made.
void GenerateClientCertificate(const OpcuaOptions& o) {
  ua::SelfSignedOptions self;
  // The same URI that ClientOptsFromFlags announces as the application's. OPC UA servers may
  // compare the two and refuse a certificate that names another application.
  self.host = kApplicationUri;
  self.rsa_bits = 2048;
  std::string key_not_opened;
  if (Status st = ua::GenerateSelfSigned(self, o.CertFile, o.KeyFile, &key_not_opened); !st.ok())
    Log().Fatalf("{}", st.message());
  // A non-empty text reports a problem with the key file that did not stop the generation, so it
  // is logged and the run goes on.
  if (!key_not_opened.empty()) Log().Errorf("{}", key_not_opened);
  else Log().Debugf("[Debug] wrote {}\n", o.KeyFile);
  Log().Debugf("[Debug] wrote {}\n", o.CertFile);
}

// The client certificate and key of the service file, generated first when asked to and
// missing. Empty when there is none to use; an error only for a key that is not RSA.
Result<std::optional<ua::CertificateAndKey>> ClientCertificate(const OpcuaOptions& o) {
  // Both paths are needed, as a certificate is of no use without its key. With either empty the
  // connection goes on without a client certificate.
  if (o.CertFile.empty() || o.KeyFile.empty()) {
    if (o.GenCert)
      Log().Warnf("[Warn] GenCert is enabled but certfile/keyfile are not configured. Skipping client certificate "
                  "generation.");
    return std::optional<ua::CertificateAndKey>();
  }
  // Connections after the start run side by side: one of them makes a pair, the others
  // load it.
  static std::mutex generating;
  // Held until the pair is loaded, not just while it is made, so no other connection reads files
  // that are still being written.
  std::lock_guard lock(generating);
  bool generated = false;
  if (o.GenCert) {
    // One missing file is enough to make both anew, since a certificate works only with its own
    // key.
    if (!std::filesystem::exists(o.CertFile) || !std::filesystem::exists(o.KeyFile)) {
      Log().Infof("[Info] Certificate or key missing, generating new files at {} / {}", o.CertFile, o.KeyFile);
      GenerateClientCertificate(o);
      generated = true;
    } else {
      Log().Debugf("[Debug] Reusing existing certificate/key from {} / {}", o.CertFile, o.KeyFile);
    }
  }
  Log().Debugf("[Debug] Loading cert/key from {}/{}", o.CertFile, o.KeyFile);
  auto loaded = ua::LoadCertificateAndKey(o.CertFile, o.KeyFile);
  // Skipped when the pair was made in this very call, so there is at most one generation per call
  // and a pair that still cannot be loaded does not loop.
  if (!loaded.ok() && o.GenCert && !generated) {
    // A pair this connector made and a power cut emptied or split: making it again is what
    // an operator would do, and the server sees a new certificate as it would then.
    // Whatever they hold is kept aside rather than written over, in case it was not ours.
    std::string kept;
    for (const std::string& f : {o.CertFile, o.KeyFile}) {
      std::error_code ec;
      // Empty files hold nothing worth keeping, and a failed size query means there is nothing to
      // move. The size call comes first because it sets `ec`.
      if (std::filesystem::file_size(f, ec) == 0 || ec) continue;
      // The time in seconds goes into the name, so client.pem becomes client.pem.unusable-
      // followed by that number, and files set aside at other times keep theirs.
      const std::string aside = f + ".unusable-" + std::to_string(std::time(nullptr));
      // Only files that were really moved are named in the warning. The first gets the
      // introduction, the second just a comma.
      if (sys::RenameDurably(f, aside).ok()) kept += (kept.empty() ? "; kept the old ones as " : ", ") + aside;
    }
    Log().Warnf("[Warn] The client certificate or key cannot be loaded ({}); generating new files at {} / {}{}",
                loaded.status().message(), o.CertFile, o.KeyFile, kept);
    GenerateClientCertificate(o);
    loaded = ua::LoadCertificateAndKey(o.CertFile, o.KeyFile);
  }
  if (!loaded.ok()) {
    Log().Errorf("Failed to load certificate: {}", loaded.status().message() +
                                                     (o.GenCert ? std::string()
                                                                : ". Put a matching PEM certificate and key there, or "
                                                                  "set gencert: true to have a new pair made"));
    // A pair that cannot be loaded is logged but is no error here. The caller goes on without a
    // certificate, and the endpoint checks decide whether that is enough.
    return std::optional<ua::CertificateAndKey>();
  }
  // An error here is fatal by way of ClientOptsFromFlags and PrepareConnection, unlike a pair that
  // fails to load.
  if (!loaded->private_key.IsRsa()) return Status::Error("Invalid private key");
  if (std::string loose = sys::LooseKeyFileWarning(o.KeyFile); !loose.empty()) Log().Warnf("[Warn] {}", loose);
  return std::optional<ua::CertificateAndKey>(std::move(loaded).value());
}

// The user identity of `authmode`.
ua::UserIdentity AuthFromFlags(const AuthenticationOptions& a, const std::optional<ua::CertificateAndKey>& cert) {
  // The anonymous branch changes nothing in this object, and neither does an unknown mode, so both
  // return it as constructed. Modes are compared in lower case: "UserName" selects username.
  ua::UserIdentity id;
  const std::string mode = AsciiLower(a.AuthMode);
  if (mode == "anonymous") {
    Log().Debugf("[Debug] OPC UA auth mode: anonymous");
  } else if (mode == "username") {
    id.type = UserTokenType::kUserName;
    id.user_name = a.UserName;
    id.password = ua::SecretBytes(a.Password);
    if (a.UserName.empty()) Log().Warnf("[Warn] OPC UA auth mode is username but username is empty");
    if (a.Password.empty()) Log().Warnf("[Warn] OPC UA auth mode is username but password is empty");
    Log().Debugf("[Debug] OPC UA auth mode: username (user configured={}, password configured={})", !a.UserName.empty(),
                 !a.Password.empty());
  } else if (mode == "certificate") {
    // The type is set even when no pair was loaded, so the endpoint validation still looks for a
    // certificate token.
    id.type = UserTokenType::kCertificate;
    if (cert) {
      id.certificate = cert->certificate;
      id.private_key = cert->private_key;
    }
    Log().Debugf("[Debug] OPC UA auth mode: certificate (cert configured={}, key configured={})", cert.has_value(),
                 cert.has_value());
  } else if (mode == "issuedtoken") {
    id.type = UserTokenType::kIssuedToken;
    Log().Debugf("[Debug] OPC UA auth mode: issuedtoken");
  } else {
    Log().Errorf("unknown auth-mode, defaulting to Anonymous");
  }
  return id;
}

// The server's clock as the keep-alive read it, for the debug log.
std::string ServerTime(const std::vector<ua::DataValue>& read) {
  // "-" stands for a read that brought no value and "?" for a value that is not a date, so an odd
  // reply shows in the log without failing the keep-alive.
  if (read.empty() || !read[0].value || read[0].value->values.empty()) return "-";
  const auto* t = std::get_if<ua::DateTime>(&read[0].value->values[0]);
  if (t == nullptr) return "?";
  const std::time_t seconds = static_cast<std::time_t>(t->UnixMillis() / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // The formatted text takes 23 characters with a four-digit year, plus the terminating zero.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace

// Turns the configuration and the offered endpoints into client options. The certificate comes
// first because the identity may use it, and the identity before the validation, which needs its
// token type. Errors leave through the Result; `fell_back` tells the caller that the endpoint is
// not the one asked for.
Result<ua::ClientOptions> ClientOptsFromFlags(const std::vector<EndpointDescription>& endpoints,
                                              const OpcuaConfig& config, bool* fell_back) {
  // Reset before anything can fail, so the caller never sees a stale value. The pointer may be
  // null.
  if (fell_back != nullptr) *fell_back = false;
  const OpcuaOptions& o = config.OpcuaOption;
  ua::ClientOptions options;
  options.application_uri = kApplicationUri;
  auto cert = ClientCertificate(o);
  if (!cert.ok()) return cert.status();
  if (*cert) {
    options.certificate = (*cert)->certificate;
    options.private_key = (*cert)->private_key;
  }
  auto wish = ParseSecurityWish(config.AuthenticationOption.EncryptMethod, config.AuthenticationOption.SignMethod);
  if (!wish.ok()) return wish.status();
  options.identity = AuthFromFlags(config.AuthenticationOption, *cert);
  const UserTokenType type = options.identity.type;

  std::optional<size_t> chosen = ChooseEndpoint(endpoints, *wish);
  if (!chosen) {
    Log().Warnf("[Warn] unable to find suitable server endpoint with selected sec-policy and sec-mode");
    PrintEndpointOptions(endpoints);
    if (o.EndpointMustExist) return Status::Error("quitting");
    if (endpoints.empty()) return Status::Error("server returned no endpoints");
    // Reached only when the configuration allows another endpoint and the list is not empty, so
    // index 0 is valid.
    chosen = 0;
    if (fell_back != nullptr) *fell_back = true;
    Log().Warnf("[Warn] Falling back to first endpoint: policy={} mode={}", endpoints[0].security_policy_uri,
                ModeName(endpoints[0].security_mode));
  }
  // A copy, because the token list is cut down below while the caller's list must stay whole for
  // the pin check.
  EndpointDescription endpoint = endpoints[*chosen];
  Log().Debugf("[Debug] Selected endpoint: policy={} mode={}", endpoint.security_policy_uri,
               ModeName(endpoint.security_mode));
  for (size_t i = 0; i < endpoint.user_identity_tokens.size(); ++i) {
    const ua::UserTokenPolicy& t = endpoint.user_identity_tokens[i];
    Log().Debugf("[Debug] Selected endpoint token[{}]: PolicyID={} Type={} SecurityPolicyURI={}", i, Quote(t.policy_id),
                 TokenTypeName(t.token_type), Quote(t.security_policy_uri));
  }
  // Checks the chosen policy and mode together with the user token type. With endpointmustexist a
  // mismatch is an error; otherwise it is only a warning and the connection is still tried.
  if (Status st = ValidateEndpointConfig(endpoints, endpoint.security_policy_uri, endpoint.security_mode, type);
      !st.ok()) {
    if (o.EndpointMustExist) return Status::Error("error validating input: " + st.message());
    Log().Warnf("[Warn] selected endpoint/security/auth combination is not fully supported by server: {}", st.message());
    Log().Warnf("[Warn] This may cause intermittent or permanent BadSessionNotActivated errors.");
  }
  // Naming exactly one token makes the stack take its policy identifier.
  if (auto token = SelectUserIdentityToken(endpoint, type)) endpoint.user_identity_tokens = {*token};
  // Moved only after the token list was reduced. From here on the local variable is empty and the
  // endpoint is read through options.endpoint.
  options.endpoint = std::move(endpoint);
  options.secure_channel_lifetime_ms =
      static_cast<uint32_t>(SecureChannelLifetime(o.SecureChannelLifetime).count());
  options.on_state = Metrics().SessionWatcher();
  options.on_smaller_requests = [](ua::Operation op, size_t per_request, const Status& refusal) {
    Log().Warnf("[Warn] The OPC UA server refused a {} request for its size ({}): sending at most {} operations per "
                "request from now on",
                ua::OperationName(op), refusal.message(), per_request);
  };
  // No record means no hook. The lambda keeps the raw pointer, so the record must outlive the
  // client. The key is computed here from the chosen endpoint, which therefore has to be set
  // already, and is stored by value.
  if (SessionRecord* record = Sessions())
    options.on_session = [record, key = ServerKey(config.OpcuaOption.URL_OPCUA, *options.endpoint)](
                             const ua::SessionTokens& session, bool held) { record->Changed(session, held, key); };
  return options;
}

// The thread starts in the body, when the client and the other members are constructed. It
// captures `this`, so the object must stay at its address; ConnectOpcua creates it on the heap.
Connection::Connection(std::unique_ptr<ua::Client> client, std::chrono::nanoseconds keep_alive_interval)
    : client_(std::move(client)) {
  keep_alive_ = std::thread([this, keep_alive_interval] { KeepAlive(keep_alive_interval); });
}

// Joins the thread through Close, as destroying a std::thread that is still joinable would end the
// process. The status is dropped because a destructor cannot return it.
Connection::~Connection() { (void)Close(); }

// The first call does the work; later ones return Ok at once, even while the first is still busy.
// The timeout covers the client's close only, so a keep-alive read in progress can make the call
// take longer.
Status Connection::Close(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Status::Ok();
    // Set under the lock, so that the waiting thread cannot test the flag and then miss the
    // notification.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The lock has been released by now: the thread needs it to wake up and leave. Joining before
  // the client is closed means no keep-alive read runs during the close.
  if (keep_alive_.joinable()) keep_alive_.join();
  return client_->Close(timeout);
}

// Waits one interval, reads, and starts over, so the first read comes a full interval after the
// connection was made. Reconnecting is not done here; a failed read is logged and tried again
// after the next wait.
void Connection::KeepAlive(std::chrono::nanoseconds interval) {
  const ua::ReadValueId server_time = ua::ReadValueId::Of(*ua::ParseNodeId("i=2258"));
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The predicate guards against spurious wake-ups. True means Close was called, false that
      // the interval has passed.
      if (stop_cv_.wait_for(lock, interval, [this] { return stopping_; })) {
        Log().Debugf("[Debug] Keep-alive context canceled, stopping...");
        return;
      }
    }
    // Runs without the lock, so Close can set its flag while a slow read is still waiting.
    auto read = client_->Read({server_time});
    if (read.ok()) {
      Log().Debugf("[Debug] Keep alive: {}\n", ServerTime(*read));
      continue;
    }
    // Both tests are needed: the same error while the client is in another state falls through to
    // the warning, and the loop goes on.
    if (IsClientClosedErr(read.status()) && client_->state() == ua::ConnectionState::kClosed) {
      Log().Debugf("[Debug] Keep-alive stopping, client is closed: {}", read.status().message());
      return;
    }
    Log().Warnf("[Warn] Keep-alive error: {}", read.status().message());
  }
}

// Does everything that must be settled before a session is opened. Failing to list endpoints or to
// pass the pin check is returned to the caller, who may try again.
Result<PreparedConnection> PrepareConnection(const OpcuaConfig& config) {
  const std::string& url = config.OpcuaOption.URL_OPCUA;
  auto endpoints = ua::GetEndpoints(url);
  if (!endpoints.ok()) return Status::Error("error getting endpoints: " + endpoints.status().message());
  if (config.DebugMode) PrintEndpointOptions(*endpoints);
  bool fell_back = false;
  auto options = ClientOptsFromFlags(*endpoints, config, &fell_back);
  // Unlike the other failures, unusable options end the process. This includes the refusal under
  // endpointmustexist.
  if (!options.ok()) Log().Fatalf("{}", options.status().message());
  PreparedConnection prepared;
  prepared.options = std::move(options).value();
  prepared.pin_path = PinnedCertificatePath(config);
  // Nothing that carries a secret goes to a server the pin's gate refuses.
  const std::optional<EndpointDescription>& endpoint = prepared.options.endpoint;
  if (!endpoint) return Status::Error("error connecting to OPCUA: no endpoint chosen");
  // Copied out because ConnectOpcua moves the options into the client but needs the certificate
  // afterwards to keep the pin.
  prepared.offered_certificate = endpoint->server_certificate;
  if (Status s = TrustEndpoint(*endpoints, *endpoint, fell_back, config, &prepared.pin_after); !s.ok())
    return Status::Error("error connecting to OPCUA: " + s.message());
  // Staged before connecting, so that when this step fails no session has been opened that would
  // have to be closed again.
  if (prepared.pin_after) {
    auto staged = StagePin(prepared.offered_certificate, prepared.pin_path);
    if (!staged.ok()) return Status::Error("error connecting to OPCUA: " + staged.status().message());
    prepared.staged_pin = std::move(staged).value();
  }
  return prepared;
}

// Returns failures for the caller to handle, but PrepareConnection can still end the process over
// bad options.
Result<std::unique_ptr<Connection>> ConnectOpcua(const OpcuaConfig& config) {
  const std::string& url = config.OpcuaOption.URL_OPCUA;
  auto prepared = PrepareConnection(config);
  if (!prepared.ok()) return prepared.status();
  Log().Debugf("[Debug] Connecting to OPC UA server at: {}", RedactUrl(url));
  auto client = ua::Client::Connect(url, std::move(prepared->options));
  if (!client.ok()) {
    // A server that gave no session must not stay pinned, so the staged pin is dropped.
    if (prepared->pin_after) DropStagedPin(prepared->staged_pin);
    return Status::Error("error connecting to OPCUA: " + client.status().message());
  }
  if (prepared->pin_after) {
    // Without its pin the session must not go on: the next connection would trust anyone.
    if (Status s = KeepStagedPin(prepared->offered_certificate, prepared->staged_pin, prepared->pin_path); !s.ok()) {
      (void)(*client)->Close();
      return Status::Error("error connecting to OPCUA: " + s.message());
    }
  }
  // The client reports milliseconds as a double, so turning them into whole nanoseconds needs an
  // explicit cast: 60000.0 becomes 60000000000.
  const auto revised = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>((*client)->revised_timeout_ms()));
  Log().Infof("[Info] OPC UA session established. Revised session timeout: {}", FormatDuration(revised));
  // Zero is not reported as low. A timeout of 25000 ms triggers the warning, exactly 30 s does
  // not.
  if (revised.count() > 0 && revised < std::chrono::seconds(30))
    Log().Warnf("[Warn] Server revised session timeout is very low ({}). This can cause frequent "
                "BadSessionNotActivated/reconnect loops.",
                FormatDuration(revised));
  // Derived from the timeout the server granted, not from a configured value.
  const std::chrono::nanoseconds interval = KeepAliveInterval(true, revised);
  Log().Infof("[Info] OPC UA keep-alive interval: {}", FormatDuration(interval));
  return std::make_unique<Connection>(std::move(client).value(), interval);
}

// For callers that cannot go on without a connection: every failure of ConnectOpcua ends the
// process here.
std::unique_ptr<Connection> ConnectToOPCUA(const OpcuaConfig& config) {
  auto connection = ConnectOpcua(config);
  if (!connection.ok()) Log().Fatalf("{}", connection.status().message());
  return std::move(connection).value();
}

}  // namespace varnu::opcua
