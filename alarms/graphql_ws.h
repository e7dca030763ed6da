// A GraphQL subscription over WebSocket, protocol "graphql-transport-ws": connection_init
// with the token, one subscribe, then next / error / complete for it, ping answered with
// pong. Connection failures are retried every second for up to a minute; a dropped
// connection is re-established and the subscription sent anew.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/base/status.h"

namespace varnu::alarms {

struct WsUrl {
  bool tls = false;
  std::string host, port, target;
  std::string userinfo;  // proxies only: "user:password"
};
// ws, wss, and http / https (taken as ws / wss).
Result<WsUrl> ParseWsUrl(const std::string& url);

// The HTTP proxy (CONNECT) for a target, from HTTPS_PROXY / https_proxy (wss) or
// HTTP_PROXY / http_proxy (ws), unless NO_PROXY / no_proxy names the host (a host, a
// ".domain" or "domain" suffix, an IP, or "*"); localhost and loopback addresses are never
// proxied. Nothing when no proxy applies; an error for a proxy address that is not http.
Result<std::optional<WsUrl>> ProxyFromEnvironment(const WsUrl& target);

struct SubscriptionOptions {
  std::string url;
  // A proxy address ("http://[user:password@]host:port", "" for none) instead of the one
  // the environment names.
  std::optional<std::string> proxy;
  std::string token;  // sent as "Bearer <token>" in the handshake and in connection_init
  std::string query;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds retry_interval = std::chrono::seconds(1);
  std::chrono::milliseconds retry_window = std::chrono::seconds(60);
  size_t max_message_bytes = size_t{10} << 20;
};

enum class WsLogLevel { kInfo, kWarning, kError };

struct SubscriptionEvents {
  std::function<void()> on_connected;
  std::function<void()> on_disconnected;
  // The "payload" of a next message, as JSON text (it may lack "data").
  std::function<void(std::string payload)> on_next;
  // An error message for the subscription (its payload as JSON text); the run ends after it.
  std::function<void(std::string payload)> on_error;
  // The client's own diagnostics (never the token).
  std::function<void(WsLogLevel, std::string)> on_log;
};

// Runs the subscription until the server completes it (Ok), the server or the protocol
// ends it with an error, or no connection can be made within the retry window.
Status RunSubscription(const SubscriptionOptions& options, const SubscriptionEvents& events);

}  // namespace varnu::alarms
