// Sessions a killed run left on the PLC, closed by the next run.
//
// A connector that ends without a goodbye (SIGKILL, the OOM killer, a power cut) leaves
// every session it had on the OPC UA server, which keeps them for their timeout (the 20
// minutes the connector asks for). A PLC has room for a handful: after a few such ends it
// refuses the sessions of the very runs that should replace them ("BadTooManySessions"),
// and nothing is read until the old ones expire. So the connector keeps a record of the
// sessions it holds, in a file beside its other state, and each run first takes over and
// closes what the record says the run before left.
//
// The record holds what a takeover needs: each session's id, authentication token and
// newest server nonce, and the server it belongs to (address, application URI and
// certificate). A session is only ever offered back to that server: after `url_opcua`
// was pointed elsewhere, another server must not receive the old PLC's tokens, and the
// old PLC's sessions simply expire with their timeout. Only its owner may read the
// record, as the client key beside it: together with the connector's login they would
// let another program take a session over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/config.h"
#include "ua/client.h"

namespace varnu::opcua {

class SessionRecord {
 public:
  // Sessions of one record at most (the oldest go first), and the largest one kept (a
  // server that hands out huge tokens gets no room in the record, and keeps its sessions).
  static constexpr size_t kMaxSessions = 1024;
  static constexpr size_t kMaxEncodedSession = 2048;
  static constexpr size_t kMaxServerKey = 2048;

  // The record in `path`: what it holds now was left by earlier runs, and is taken to have
  // been left at `now_ms` unless an earlier run said when. A file that cannot be read (or
  // is not a record) leaves nothing to close, and is said so in `problem`.
  SessionRecord(std::string path, int64_t now_ms, std::string* problem = nullptr);

  // Sessions earlier runs left at the server `server_key` names that it may still hold.
  std::vector<ua::SessionTokens> Left(const std::string& server_key) const;
  // Those left at any other server (or at one an older record did not name).
  size_t LeftElsewhere(const std::string& server_key) const;
  // What closing Left(server_key) came to, in its order: a session closed, gone or refused
  // is forgotten; one the server could not be asked about, and every one of another
  // server, is kept for a later run until its timeout has passed since it was left (by
  // then its server has dropped it).
  void Settle(const std::string& server_key, const std::vector<ua::LeftSessionOutcome>& outcomes, int64_t now_ms);

  // The client hook (ua::ClientOptions::on_session): a session held now at the server
  // `server_key` names, or no longer.
  void Changed(const ua::SessionTokens& session, bool held, const std::string& server_key);
  size_t size() const;

  // The record's text form, one session per line: when it was left (Unix ms, 0 while its
  // run holds it), its revised timeout (ms), its id, authentication token and newest
  // server nonce, OPC UA binary-encoded, in base64, and its server key in base64. A line
  // without the key (an older record) belongs to no server and is never sent.
  struct Entry {
    ua::SessionTokens session;
    int64_t left_at_ms = 0;
    std::string server_key;
  };
  static std::string Encode(const std::vector<Entry>& entries);
  // Lines that are not a session are skipped and counted in `skipped`.
  static std::vector<Entry> Decode(std::string_view text, size_t* skipped = nullptr);

 private:
  void Save();  // under mu_

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<Entry> left_;  // earlier runs'
  std::vector<Entry> held_;  // this run's
  bool save_failed_ = false;
};

// Which server a session belongs to: the endpoint's address (without user information),
// the server's application URI and its certificate's SHA-256, on one line each.
std::string ServerKey(const std::string& url, const ua::EndpointDescription& endpoint);

// The process's record, at "<data dir>/opcua/sessions_<service id>"; null until opened. The
// clients that ClientOptsFromFlags sets up keep it current.
SessionRecord* OpenSessionRecord(const std::string& service_id);
SessionRecord* Sessions();

// Closes the sessions earlier runs left at the server of `config`, over the endpoint,
// security and identity its sessions use, and logs what came of it. Nothing is done
// (not even a request for the endpoints) when nothing was left.
void CloseLeftSessions(const OpcuaConfig& config);

}  // namespace varnu::opcua
