/*
 * Hands its owner service URIs one per fetch(), asking for a bootstrap configuration only when
 * none is queued. fetch() arms the timer, whose step() either delivers from pending_ or requests
 * the next URL of uris_; a completed request refills pending_ and delivers at once, while a failed
 * one moves on to the next URL. Both lists are consumed from the back, so what is pushed last goes
 * first. delivered_ lives as long as the object and keeps a URI from being offered again.
 */
#include "libs/hosted/HostedBootstrapInfo.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "libs/hosted/BootstrapCache.h"
#include "libs/hosted/BootstrapConfig.h"
#include "libs/hosted/BootstrapShuffle.h"
#include "libs/hosted/HostedBootstrap.h"
#include "libs/hosted/HostedBootstrapException.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/VendorConfig.h"

namespace hosted {

plat::StringParameter& hostedBootstrapInfoOverrideParam() {
  static plat::StringParameter param("_HostedBootstrapInfoOverride", "", "");
  return param;
}

namespace {

plat::LogSrc vlog("HostedBootstrapInfo");

// Calling the accessor here constructs the parameter during static initialization instead of at
// its first use.
[[maybe_unused]] const plat::StringParameter& registeredOverride =
    hostedBootstrapInfoOverrideParam();

bool contains(const std::vector<plat::String>& list, const char* text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const plat::String& s) { return std::strcmp(s, text) == 0; });
}

// The items of a ";"-separated text, empty ones left out.
std::vector<plat::String> splitList(const char* text) {
  std::vector<plat::String> out;
  plat::String copy(text ? text : "");
  char* cursor = copy.data();
  while (char* item = plat::strTok(&cursor, ';', true))
    if (*item) out.emplace_back(item);
  return out;
}

}  // namespace

HostedBootstrapInfo::HostedBootstrapInfo(HostedContext& context, HostedClient& client,
                                         HostedBootstrapInfoCallback* callback, const char* product)
    : context_(context),
      client_(client),
      callback_(callback),
      product_(product),
      seed_(bootstrapSeed(os::getShortHostName())),
      maxBackoffSecs_(context.vendorConfig()->bootstrapConfig().maxBackoffSecs()),
      lastError_(HostedException::kNoError, nullptr, nullptr),
      fetchTimer_(this) {}

HostedBootstrapInfo::~HostedBootstrapInfo() = default;

void HostedBootstrapInfo::fetch(const HostedException* error, int delayMs) {
  PLAT_ASSERT(!request_.get() && !fetchTimer_.isArmed());
  lastError_ = error ? *error : HostedException(HostedException::kNoError, nullptr, nullptr);
  // The URL list is built once; later fetches continue with whatever is left of it.
  if (!prepared_) prepare();
  fetchTimer_.start(delayMs);
}

void HostedBootstrapInfo::prepare() {
  prepared_ = true;
  const BootstrapConfig& builtIn = context_.vendorConfig()->bootstrapConfig();
  maxBackoffSecs_ = builtIn.maxBackoffSecs();
  const plat::SharedPtr<BootstrapCache>& cache = context_.bootstrapCache();
  plat::String preferred;
  if (cache && cache->isValid()) preferred = cache->sourceUrl();
  {
    // This stream has its own scope and the shuffle restarts from the same seed, so the draws made
    // here do not shift the shuffle.
    rdr::PseudoRandomStream random(seed_, true);
    for (const plat::String& uri : builtIn.bootstrapUris()) {
      // The cached URL is a server's URI plus a number, so a prefix match means that server is
      // already covered.
      if (!preferred.empty() && plat::strStartsWith(preferred, uri)) continue;
      unsigned n = random.readRandomBelow(unsigned(builtIn.configCount()));
      uris_.push_back(plat::String::format("%s/%u", uri.c_str(), n));
    }
  }
  rdr::PseudoRandomStream random(seed_, true);
  shuffleTail(uris_, uris_.size(), random);
  if (!preferred.empty()) uris_.push_back(std::move(preferred));
  size_t max = size_t(hostedBootstrapMaxAttemptsParam().getValue());
  // Cuts from the back, where the cached URL sits: two other servers plus the cached URL make 3,
  // and a limit of 2 drops the cached one.
  if (uris_.size() > max) uris_.resize(max);
}

bool HostedBootstrapInfo::handleTimeout(plat::Timer*) {
  step();
  return false;
}

void HostedBootstrapInfo::step() {
  if (pending_.empty() && uris_.empty()) {
    fail(HostedException(HostedException::kConfiguration, kCodeConfigPkg, nullptr));
    return;
  }
  if (!pending_.empty()) {
    deliverNext();
    return;
  }
  plat::String url = std::move(uris_.back());
  uris_.pop_back();
  request_.reset(new BootstrapRequest(context_, client_, this, url));
  vlog.debug("Trying %s...", url.c_str());
}

void HostedBootstrapInfo::deliverNext() {
  // The local copy keeps the text valid through the callback, even if this object is gone by then.
  plat::String uri = std::move(pending_.back());
  pending_.pop_back();
  delivered_.insert(uri);
  // The owner may delete this object inside the call.
  callback_->bootstrapInfoReady(uri);
}

// The error the owner passed to fetch() takes precedence; the fallback is used only when there was
// none.
void HostedBootstrapInfo::fail(const HostedException& fallback) {
  if (lastError_.kind() != HostedException::kNoError)
    callback_->bootstrapInfoFailed(lastError_);
  else
    callback_->bootstrapInfoFailed(fallback);
}

void HostedBootstrapInfo::bootstrapRequestComplete(BootstrapRequest* request,
                                                   const BootstrapConfig& config) {
  // A fresh configuration from the network ends the search over the servers.
  if (request->sent()) uris_.clear();
  // Must come after the sent() check, which still needs the request, and before any callback,
  // because an owner may call fetch() from inside it and that asserts that no request is open.
  request_.reset();
  maxBackoffSecs_ = config.maxBackoffSecs();
  parameters_ = config.parameters();

  std::vector<plat::String> overrides;
  for (const plat::String& item : splitList(hostedBootstrapInfoOverrideParam().c_str())) {
    const char* eq = std::strchr(item, '=');
    size_t nameLength = eq ? size_t(eq - item.c_str()) : 0;
    // Comparing lengths first demands the whole name: "enterprise/auth-uris=..." has its "=" at
    // 20, the length of that product. Items without "=" are skipped.
    if (!eq || std::strlen(product_.c_str()) != nameLength ||
        std::strncmp(item, product_.c_str(), nameLength) != 0)
      continue;
    if (!delivered_.count(plat::String(eq + 1)) && !contains(overrides, eq + 1))
      overrides.emplace_back(eq + 1);
  }

  auto found = parameters_.find(product_);
  bool present = found != parameters_.end();
  if (!present) {
    vlog.error("Ignoring config with missing parameter %s", product_.c_str());
  } else {
    size_t before = pending_.size();
    // A URI listed twice is still handed out once.
    for (const plat::String& uri : splitList(found->second))
      if (!delivered_.count(uri) && !contains(overrides, uri) && !contains(pending_, uri))
        pending_.push_back(uri);
    rdr::PseudoRandomStream random(seed_, true);
    shuffleTail(pending_, pending_.size() - before, random);
  }
  // Overrides go to the back to be delivered before the configuration's URIs; of two, the one
  // listed later goes first.
  for (plat::String& uri : overrides)
    if (!contains(pending_, uri)) pending_.push_back(std::move(uri));

  if (present && !pending_.empty()) {
    deliverNext();
    return;
  }
  if (present) vlog.debug("Ignoring config with no new values");
  // Ends this fetch even if a cached answer left URLs in uris_; the next fetch() goes on to those.
  fail(HostedBootstrapException(kCodeNoBootstrap,
                                present ? nullptr : "Invalid Bootstrap config for product"));
}

void HostedBootstrapInfo::bootstrapRequestFailed(BootstrapRequest*, const HostedException& error) {
  request_.reset();
  if (std::strcmp(error.code(), kCodeNetwork) == 0)
    vlog.debug("Bootstrap network failure");
  else
    vlog.error("Bootstrap failed: %s", error.str());
  if (uris_.empty()) {
    // Unlike fail(), this reports the last server's own error, not the one given to fetch().
    callback_->bootstrapInfoFailed(error);
    return;
  }
  step();
}

}  // namespace hosted
