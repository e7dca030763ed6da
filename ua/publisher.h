// The Publish loop of a client, run by the client's worker thread and, for answers that
// need no further call, by the channel's reader that receives them. It keeps Publish
// requests waiting at the server, hands their notifications to the subscriptions in the
// order they arrive, acknowledges them, asks again (Republish) for notification messages
// that went missing, notices a server that stops answering, and brings the subscriptions
// back once the client has recovered its session.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/base/status.h"
#include "ua/messages.h"

namespace varnu::ua {

class Client;
class Subscription;

class Publisher {
 public:
  explicit Publisher(Client& client) : client_(client) {}

  // Held while subscriptions change (create, monitor, modify, delete) and while their
  // notifications are delivered, so neither sees the other half done.
  std::mutex& subscriptions_mutex() { return subs_mu_; }
  // With subscriptions_mutex() held.
  void Add(Subscription* sub);
  void Remove(Subscription* sub);

  // One round of the loop; gives how long the worker may sleep unless woken.
  std::chrono::milliseconds Step();
  // The connection is gone, and with it every outstanding request.
  void ConnectionLost();
  // After the client reconnected: with a new session the subscriptions are transferred to
  // it, or created again where the server no longer has them.
  Status Restore(bool new_session);

 private:
  struct Outstanding {
    std::vector<std::pair<uint32_t, uint32_t>> acknowledgements;  // (subscription, sequence)
  };
  struct Completed {
    uint64_t ticket = 0;
    Status status;
    std::string body;
    StatusCode fault;  // of a ServiceFault
  };

  void OnCompleted(uint64_t ticket, Status status, std::string body, StatusCode fault);
  void Handle(Completed& done);
  // On the reader, with the subscriptions held: handles a good answer that needs no call to
  // the server; false leaves it to the worker.
  bool HandleOnArrival(const std::string& body);
  // With subscriptions_mutex() held: a subscription must be created again (a call).
  bool AnyToRecreate() const;
  // `more`: the server holds further notifications for the subscription.
  void Dispatch(uint32_t subscription_id, uint32_t sequence, const std::vector<ExtensionObject>& notifications,
                bool more);
  // Asks again for `count` messages from `first` on.
  void Republish(Subscription& sub, uint32_t first, uint64_t count);
  void Deliver(Subscription& sub, uint32_t sequence, const std::vector<ExtensionObject>& notifications);
  Status Recreate(Subscription& sub);
  void SendPublishes();
  void ReportAll(const Status& s);
  std::chrono::milliseconds KeepAliveWindow() const;
  Subscription* Find(uint32_t id) const;

  Client& client_;

  std::mutex subs_mu_;
  std::vector<Subscription*> subs_;

  std::mutex mu_;  // the fields below; never held while calling out
  std::map<uint64_t, Outstanding> outstanding_;
  std::deque<Completed> completed_;
  std::vector<std::pair<uint32_t, uint32_t>> acknowledgements_;
  uint64_t next_ticket_ = 0;
  size_t cap_ = 0;  // lowered when the server says it has too many Publish requests
  std::chrono::steady_clock::time_point last_response_;
};

}  // namespace varnu::ua
