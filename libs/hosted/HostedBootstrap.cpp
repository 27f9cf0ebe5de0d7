/*
 * Works through Bootstrap services until one leads to a Discovery service. Steps are started
 * through three timers, so the user's callbacks come from handleTimeout() and not from inside
 * start() or a request's callback. progress_ holds the URLs still to try; attempt() sends a
 * request to the next Bootstrap URL, and a good reply is loaded into progress_, which may then
 * offer Discovery URLs. lastError_ carries the latest failure to the final report.
 */
#include "libs/hosted/HostedBootstrap.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "libs/hosted/BootstrapCache.h"
#include "libs/hosted/HostedBootstrapException.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/VendorConfig.h"

namespace hosted {

plat::IntParameter& hostedBootstrapMaxAttemptsParam() {
  static plat::IntParameter param("_HostedBootstrapMaxAttempts",
                                  "Maximum number of Bootstrap attempts before giving up.", 6, true,
                                  nullptr, 1, 2147483647);
  return param;
}

namespace {

plat::LogSrc vlog("HostedBootstrap");

// Forces the function-local static into being during static initialization, so the parameter
// exists before the first bootstrap.
[[maybe_unused]] const plat::IntParameter& registeredAttempts = hostedBootstrapMaxAttemptsParam();

HostedException noError() {
  return HostedException(HostedException::kNoError, nullptr, nullptr);
}

}  // namespace

HostedBootstrap::HostedBootstrap(HostedContext& context, HostedClient& client,
                                 HostedBootstrapCallback* callback)
    : context_(context),
      initialConfig_(context.vendorConfig()->bootstrapConfig()),
      client_(client),
      callback_(callback),
      progress_(context.principalName()),
      lastError_(noError()),
      discoveryTimer_(this),
      failureTimer_(this),
      attemptTimer_(this) {
  progress_.load(initialConfig_);
}

HostedBootstrap::~HostedBootstrap() = default;

void HostedBootstrap::start() {
  attempts_ = 0;
  // progress_ is not reloaded, so a repeated start() goes on with what is left; the attempt count
  // begins anew.
  if (!progress_.discoveryToTry().empty())
    discoveryTimer_.start(0);
  else
    scheduleAttempt(0);
}

void HostedBootstrap::scheduleAttempt(int delayMs) {
  if (request_) return;
  // With the default of 6, the first six calls each arm the timer; the seventh finds attempts_ at
  // 6 and reports the limit in place of the last error.
  if (attempts_ >= hostedBootstrapMaxAttemptsParam()) {
    lastError_ = HostedBootstrapException(kCodeBootstrapLimit, nullptr);
    failureTimer_.start(0);
    return;
  }
  attempts_++;
  attemptTimer_.start(delayMs);
}

bool HostedBootstrap::handleTimeout(plat::Timer* timer) {
  if (timer == &discoveryTimer_) {
    callback_->bootstrapComplete(progress_.nextDiscovery());
  } else if (timer == &failureTimer_) {
    callback_->bootstrapFailed(HostedException(HostedException::kBootstrap, lastError_));
  } else {
    attempt();
  }
  return false;
}

void HostedBootstrap::attempt() {
  const plat::SharedPtr<BootstrapCache>& cache = context_.bootstrapCache();
  const char* preferred = cache && cache->isPreferred() ? cache->sourceUrl().c_str() : nullptr;
  if (progress_.bootstrapToTry().empty()) {
    vlog.info("Bootstrap failed");
    // No URL is left: an error kept from an earlier attempt is reported, and kCodeNoBootstrap only
    // when there is none.
    if (lastError_.kind() == HostedException::kNoError)
      lastError_ = HostedBootstrapException(kCodeNoBootstrap, nullptr);
    failureTimer_.start(0);
    return;
  }
  const char* url = progress_.nextBootstrap(preferred);
  request_.reset(new BootstrapRequest(context_, client_, this, url));
  vlog.debug("Trying %s...", url);
}

void HostedBootstrap::bootstrapRequestComplete(BootstrapRequest*, const BootstrapConfig& config) {
  progress_.requestSucceeded();
  // The caller keeps `config` alive through the call.
  request_.reset();
  // Cleared so that, after the try block, a kind other than kNoError can only come from loading
  // this config.
  lastError_ = noError();
  try {
    progress_.load(config);
  } catch (const HostedException& e) {
    lastError_ = e;
  } catch (const plat::Exception& e) {
    lastError_ = HostedException(HostedException::kBootstrap, kCodeGeneralError, e.str());
  }
  if (lastError_.kind() != HostedException::kNoError) {
    vlog.debug("%s", lastError_.str());
    if (const plat::SharedPtr<BootstrapCache>& cache = context_.bootstrapCache()) cache->clear();
    // request_ had to be reset before this call, since scheduleAttempt() returns at once while a
    // request exists.
    scheduleAttempt(0);
    return;
  }
  if (!progress_.discoveryToTry().empty())
    discoveryTimer_.start(0);
  else
    scheduleAttempt(0);
}

void HostedBootstrap::bootstrapRequestFailed(BootstrapRequest*, const HostedException& error) {
  lastError_ = error;
  vlog.info("%s", error.str());
  request_.reset();
  if (const plat::SharedPtr<BootstrapCache>& cache = context_.bootstrapCache()) cache->clear();
  // Only a network failure or an HTTP 500 is also reported to progress_. Either way the next
  // attempt is due 100 ms later, unless the limit is reached.
  if (std::strcmp(error.code(), kCodeNetwork) == 0 ||
      std::strcmp(error.code(), "HTTPInternalServerError") == 0)
    progress_.requestFailed();
  scheduleAttempt(100);
}

}  // namespace hosted
