// The open bootstrap GETs of one cloud client: one HTTP request per URL,
// shared by every BootstrapRequest waiting for it. The response becomes a
// BootstrapConfig (signed unless it came over "https://"), updates the
// bootstrap cache and reaches every waiter, the most recent first.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "libs/hosted/HostedRequest.h"

namespace hosted {

class BootstrapRequest;
class HostedClient;
class HostedContext;

class BootstrapClient : public HostedRequestCallback {
 public:
  // Made and owned by the cloud client; neither argument is owned.
  BootstrapClient(HostedClient& client, HostedContext& context);
  // Abandons every open GET without calling a waiter.
  ~BootstrapClient() override;
  BootstrapClient(const BootstrapClient&) = delete;
  BootstrapClient& operator=(const BootstrapClient&) = delete;

  // With `start` adds `request` as a waiter for `url`, opening a GET when
  // none is open; without, takes it off every waiting list (the GET goes on
  // for the others).
  void send(const char* url, BootstrapRequest* request, bool start);

  // The number of open GETs.
  size_t openRequests() const noexcept { return requests_.size(); }

 private:
  struct Entry {
    std::unique_ptr<HostedRequest> http;
    std::vector<BootstrapRequest*> waiters;  // in order of arrival
  };

  void requestComplete(HostedRequest* request, const plat::MBuf<unsigned char>& body,
                       const char* contentType) override;
  void requestFailed(HostedRequest* request, const plat::Exception& error) override;

  // Takes the entry of `request` out and returns its waiters.
  std::vector<BootstrapRequest*> takeWaiters(HostedRequest* request);
  // Calls `notify` for each waiter, newest first, skipping those deleted
  // meanwhile.
  template <typename Notify>
  void notifyAll(std::vector<BootstrapRequest*> waiters, Notify notify);

  HostedClient& client_;
  HostedContext& context_;
  std::vector<Entry> requests_;
  // The waiters being notified; a waiter deleted by another leaves it.
  std::vector<BootstrapRequest*>* notifying_ = nullptr;
};

}  // namespace hosted
