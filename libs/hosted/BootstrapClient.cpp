#include "libs/hosted/BootstrapClient.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/hosted/BootstrapCache.h"
#include "libs/hosted/BootstrapConfig.h"
#include "libs/hosted/BootstrapRequest.h"
#include "libs/hosted/HostedBootstrapException.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/VendorConfig.h"

namespace hosted {

namespace {

plat::LogSrc vlog("BootstrapRequest");

// A cached configuration is preferred for a day after its fetch.
constexpr plat::Time kPreferFor = 864000000000LL;

}  // namespace

BootstrapClient::BootstrapClient(HostedClient& client, HostedContext& context)
    : client_(client), context_(context) {}

BootstrapClient::~BootstrapClient() = default;

void BootstrapClient::send(const char* url, BootstrapRequest* request, bool start) {
  if (!start) {
    for (Entry& e : requests_)
      e.waiters.erase(std::remove(e.waiters.begin(), e.waiters.end(), request), e.waiters.end());
    if (notifying_)
      std::replace(notifying_->begin(), notifying_->end(), request,
                   static_cast<BootstrapRequest*>(nullptr));
    return;
  }
  auto i = std::find_if(requests_.begin(), requests_.end(),
                        [&](const Entry& e) { return std::strcmp(e.http->url(), url) == 0; });
  if (i != requests_.end()) {
    vlog.debug("Reusing open Bootstrap request");
  } else {
    const char* colon = std::strchr(url, ':');
    vlog.debug("Sending Bootstrap request via %.*s",
               colon ? int(colon - url) : int(std::strlen(url)), url);
    Entry e;
    e.http.reset(new HostedRequest(client_, url, this, context_, false, "GET",
                                   plat::MBuf<unsigned char>(), nullptr,
                                   HostedException::kBootstrap));
    e.http->setHeader("Connection", "close");
    e.http->start();
    requests_.push_back(std::move(e));
    i = requests_.end() - 1;
  }
  if (std::find(i->waiters.begin(), i->waiters.end(), request) == i->waiters.end())
    i->waiters.push_back(request);
}

std::vector<BootstrapRequest*> BootstrapClient::takeWaiters(HostedRequest* request) {
  auto i = std::find_if(requests_.begin(), requests_.end(),
                        [&](const Entry& e) { return e.http.get() == request; });
  PLAT_ASSERT(i != requests_.end());
  std::vector<BootstrapRequest*> waiters = std::move(i->waiters);
  // Releases the HTTP request, which is inside its own callback: allowed.
  requests_.erase(i);
  return waiters;
}

template <typename Notify>
void BootstrapClient::notifyAll(std::vector<BootstrapRequest*> waiters, Notify notify) {
  std::vector<BootstrapRequest*>* outer = notifying_;
  notifying_ = &waiters;
  for (size_t i = waiters.size(); i-- > 0;) {
    BootstrapRequest* r = waiters[i];
    if (r) notify(r);
  }
  notifying_ = outer;
}

void BootstrapClient::requestComplete(HostedRequest* request, const plat::MBuf<unsigned char>& body,
                                      const char*) {
  plat::String url(request->url());
  std::vector<BootstrapRequest*> waiters = takeWaiters(request);
  plat::SharedPtr<BootstrapConfig> config;
  try {
    try {
      config.reset(new BootstrapConfig(body, &context_.vendorConfig()->trustManager(), url,
                                       !plat::strStartsWith(url, "https://")));
    } catch (const HostedException&) {
      throw;
    } catch (const plat::Exception& e) {
      throw HostedException(HostedException::kBootstrap, kCodeGeneralError, e.str());
    }
  } catch (const HostedException& e) {
    notifyAll(std::move(waiters),
              [&](BootstrapRequest* r) { r->callback()->bootstrapRequestFailed(r, e); });
    return;
  }
  if (!config->isValidNow()) {
    plat::DString from;
    plat::formatIso8601Utc(from, config->validFrom(), false);
    vlog.error("Bootstrap configuration is not yet valid (valid from %s)", from.c_str());
  }
  if (const plat::SharedPtr<BootstrapCache>& cache = context_.bootstrapCache()) {
    plat::Time now = plat::getTime();
    cache->update(config, body, url, now + config->maxAge(), now + kPreferFor);
  }
  notifyAll(std::move(waiters),
            [&](BootstrapRequest* r) { r->callback()->bootstrapRequestComplete(r, *config); });
}

void BootstrapClient::requestFailed(HostedRequest* request, const plat::Exception& error) {
  HostedBootstrapException e(error);
  std::vector<BootstrapRequest*> waiters = takeWaiters(request);
  notifyAll(std::move(waiters),
            [&](BootstrapRequest* r) { r->callback()->bootstrapRequestFailed(r, e); });
}

}  // namespace hosted
