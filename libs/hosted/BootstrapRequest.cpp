/*
 * Puts off all work to a zero-delay timer, so the owner can store the request before a callback
 * names it. handleTimeout answers from the cache or registers with the bootstrap client, and sent_
 * records which. After a callback no member is touched.
 */
#include "libs/hosted/BootstrapRequest.h"

#include "kqcore/base/plat/LogSrc.h"
#include "libs/hosted/BootstrapCache.h"
#include "libs/hosted/BootstrapClient.h"
#include "libs/hosted/HostedBootstrapException.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"

namespace hosted {

namespace {
plat::LogSrc vlog("BootstrapRequest");
}  // namespace

BootstrapRequest::BootstrapRequest(HostedContext& context, HostedClient& client,
                                   BootstrapRequestCallback* callback, const char* url)
    : context_(context), client_(client), callback_(callback), url_(url), timer_(this) {
  timer_.start(0);
}

BootstrapRequest::~BootstrapRequest() {
  // A request answered from the cache was never registered, so there is nothing to withdraw.
  if (sent_) client_.bootstrapClient(context_).send(url_, this, false);
}

bool BootstrapRequest::handleTimeout(plat::Timer*) {
  const plat::SharedPtr<BootstrapCache>& cache = context_.bootstrapCache();
  if (cache && cache->isValid() && plat::strCompare(cache->sourceUrl(), url_) == 0) {
    vlog.debug("Serving Bootstrap response from cache");
    // The callee may clear the cache or delete this request.
    plat::SharedPtr<BootstrapConfig> config = cache->config();
    callback_->bootstrapRequestComplete(this, *config);
    return false;
  }
  // Set before send, since a callback may delete this object and the destructor must then see it.
  sent_ = true;
  try {
    client_.bootstrapClient(context_).send(url_, this, true);
  } catch (const plat::Exception& e) {
    // A URL the HTTP client cannot serve.
    callback_->bootstrapRequestFailed(this, HostedBootstrapException(e));
  }
  return false;
}

}  // namespace hosted
