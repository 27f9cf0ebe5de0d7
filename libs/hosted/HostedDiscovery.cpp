/*
 * Resolves cloud service names to URIs in two stages and remembers the replies. find registers a
 * callback on a Task kept per name; unless the answer is cached, it first gets the URI for
 * "discovery", asking the URI source for an initial endpoint when none is held. discovered then
 * starts the waiting Tasks at that URI, and deliver takes a finished Task out of the map before
 * calling its callbacks. Failures at the network level blacklist the endpoint and repeat the
 * "discovery" stage; other failures of that stage either fail the pending Tasks or move on to the
 * next initial URI.
 */
#include "libs/hosted/HostedDiscovery.h"

#include <climits>
#include <cstring>

#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/hosted/BootstrapConfig.h"
#include "libs/hosted/HostedBootstrap.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedRequestContext.h"
#include "libs/hosted/HostedUri.h"

namespace hosted {

const char* const kCodeDsyNoService = "DSYNoService";
const char* const kCodeBtpNoBootstrap = "BTPNoBootstrap";

// The function-local static is built on the first call, so callers in other translation units do
// not depend on static initialisation order.
plat::IntParameter& hostedDiscoveryBlacklistTimeParam() {
  static plat::IntParameter param("_HostedDiscoveryBlacklistTime",
                                  "Blacklist duration for discovery attempts (s)", 3600, false,
                                  nullptr, 1, 86400);
  return param;
}

namespace {

plat::LogSrc vlog("HostedDiscovery");

// Calls the accessor during static initialisation, so the parameter exists before a lookup first
// reads it.
[[maybe_unused]] const plat::IntParameter& registeredBlacklistTime =
    hostedDiscoveryBlacklistTimeParam();

const char* const kDiscoveryService = "discovery";
const char* const kNoServiceText = "Unable to find service";
const char* const kExcludeKey = "dsy/exclude-service-uris";

// An exception that is not an HttpError, or one with a negative status, counts against the
// endpoint, as do 500 and 503. A 403 or 404 does not: it is delivered as the lookup's result.
bool isRetryable(const plat::Exception& e) {
  auto* http = dynamic_cast<const http::HttpError*>(&e);
  return !http || http->status < 0 || http->status == 500 || http->status == 503;
}

// Initial Discovery URIs handed out in turn.
class DiscoveryUriList : public DiscoveryUriSource, private plat::Timer::Callback {
 public:
  DiscoveryUriList(std::vector<plat::String> uris, int maxBackoffSecs,
                   HostedBootstrapCallback& callback)
      : uris_(std::move(uris)),
        maxBackoffSecs_(maxBackoffSecs),
        callback_(callback),
        lastError_(HostedException::kNoError, nullptr, nullptr),
        timer_(this) {}

  void start() override { timer_.start(0); }
  int maxBackoffSecs() const override { return maxBackoffSecs_; }
  void setLastError(const HostedException& error) override { lastError_ = error; }

 private:
  bool handleTimeout(plat::Timer*) override {
    if (next_ < uris_.size()) {
      // next_ advances before the callback runs, so a start made from inside bootstrapComplete
      // yields the following entry.
      callback_.bootstrapComplete(uris_[next_++].c_str());
      return false;
    }
    // The next start walks the list again.
    next_ = 0;
    // Copied out before lastError_ is cleared. A walk during which nobody set an error reports
    // BTPNoBootstrap.
    HostedException error = lastError_.kind() != HostedException::kNoError
                                ? lastError_
                                : HostedException(HostedException::kBootstrap, kCodeBtpNoBootstrap,
                                                  "No more Bootstrap servers");
    // Cleared so that the next walk does not report a failure left over from this one.
    lastError_ = HostedException(HostedException::kNoError, nullptr, nullptr);
    callback_.bootstrapFailed(error);
    return false;
  }

  std::vector<plat::String> uris_;
  int maxBackoffSecs_;
  size_t next_ = 0;
  HostedBootstrapCallback& callback_;
  HostedException lastError_;
  plat::Timer timer_;
};

}  // namespace

// ---- Errors ----

HostedDiscoveryException::HostedDiscoveryException(const plat::Exception& cause)
    : HostedException(kDiscovery, cause, nullptr) {
  // The assignment replaces the HostedException part of this object. The class adds no fields of
  // its own, so nothing else has to be kept in step.
  if (std::strcmp(code(), "HTTPNoContent") == 0)
    static_cast<HostedException&>(*this) =
        HostedException(kDiscovery, kCodeDsyNoService, kNoServiceText);
}

HostedDiscoveryException::HostedDiscoveryException(const char* code)
    : HostedException(
          kDiscovery, code,
          code && std::strcmp(code, kCodeDsyNoService) == 0 ? kNoServiceText : nullptr) {}

// ---- Blacklist ----

std::string DiscoveryBlacklist::baseOf(const char* uri) {
  io::EndpointUri parsed;
  try {
    parsed.parse(uri);
  } catch (const plat::Exception&) {
    throw plat::Exception(0, "Bad uri: \"%s\"", uri ? uri : "");
  }
  if (parsed.scheme.empty() || parsed.host.empty())
    throw plat::Exception(0, "Bad uri: \"%s\"", uri ? uri : "");
  // Path, query and fragment are left out, so URIs that share scheme, host and port share one
  // entry, while the same host on another port gets its own.
  return std::string(parsed.scheme.c_str()) + "://" + parsed.host.c_str() + "/";
}

void DiscoveryBlacklist::add(const char* uri, int durationMs) {
  // baseOf throws before either member changes, so a bad URI leaves the list and its expiry as
  // they were.
  uris_.insert(baseOf(uri));
  // An entry added at 0 s and another at 1000 s, both for 3600 s, leave together after 4600 s.
  expiry_ = plat::TimerManager::monoNow() + plat::Time(durationMs) * plat::kTimeUnitsPerMs;
}

bool DiscoveryBlacklist::isActive() {
  if (!uris_.empty() && expiry_ != 0 && plat::TimerManager::monoNow() <= expiry_) return true;
  clear();
  return false;
}

bool DiscoveryBlacklist::contains(const char* uri) {
  if (!isActive()) return false;
  // A URI that has no base can never have been added, so it counts as not contained instead of
  // throwing.
  try {
    return uris_.count(baseOf(uri)) != 0;
  } catch (const plat::Exception&) {
    return false;
  }
}

BedPtr DiscoveryBlacklist::makeExcludeRequest(const char* service) {
  if (!isActive()) return BedPtr();
  auto* seq = new BedSeq;
  BedPtr list(seq);
  // Each base ends in "/", so the service name is appended directly. The set's order makes the
  // list sorted.
  for (const std::string& base : uris_) seq->append(new BedString((base + service).c_str()));
  auto* map = new BedMap;
  BedPtr body(map);
  map->set(kExcludeKey, list);
  return body;
}

void DiscoveryBlacklist::clear() {
  uris_.clear();
  expiry_ = 0;
}

// ---- One lookup ----

class HostedDiscovery::Task : public HostedRequestCallback, public plat::Timer::Callback {
 public:
  Task(HostedDiscovery* parent, const char* service)
      : parent(parent), service(service), timer(this) {}

  void addCallback(HostedDiscoveryCallback* cb) {
    for (HostedDiscoveryCallback* c : callbacks)
      if (c == cb) return;
    callbacks.push_back(cb);
  }
  void removeCallback(HostedDiscoveryCallback* cb) {
    for (HostedDiscoveryCallback*& c : callbacks)
      if (c == cb) c = nullptr;
  }
  bool hasCallbacks() const {
    for (HostedDiscoveryCallback* c : callbacks)
      if (c) return true;
    return false;
  }

  // The callbacks stay registered: the Task goes back to waiting and can be started again.
  void reset() {
    timer.stop();
    error.reset();
    request.reset();
  }

  // reset clears error, so the new one is stored after it. The zero timer makes deliver run from
  // the event loop, not inside the caller.
  void fail(const HostedException& e) {
    reset();
    error.emplace(e);
    timer.start(0);
  }

  void start(const char* discoveryUri) {
    HostedUri url(discoveryUri, "service");
    url.addPath(service.c_str());
    // With an active blacklist the lookup becomes a PUT carrying this list; a null result leaves
    // it a GET with an empty body.
    BedPtr exclude = parent->blacklist_.makeExcludeRequest(service.c_str());
    plat::MBuf<unsigned char> body;
    if (exclude) body = encodeBed(*exclude);
    request.reset();
    try {
      request = std::make_unique<HostedRequest>(
          *parent->client_, url.str(), this, *parent->context_, true, exclude ? "PUT" : "GET", body,
          exclude ? bedContentType : nullptr, HostedException::kDiscovery);
    } catch (const plat::Exception& e) {
      // Reported later, like any failed lookup: retrying the same URI now
      // would fail the same way.
      fail(HostedException(HostedException::kDiscovery, e, nullptr));
      return;
    }
    request->start();
  }

  void requestComplete(HostedRequest*, const plat::MBuf<unsigned char>& body,
                       const char* contentType) override {
    request.reset();
    try {
      BedReader reader(body.length(), body.data());
      BedPtr top = decodeBed(reader, contentType, true);
      const plat::String& uri = top->asMap().get("dsy/service-uri").asString().value;
      BootstrapConfig::checkServiceUri(uri.c_str(), false);
      // Stored only once the URI has passed its check, and before deliver, which reads the answer
      // from the cache. An entry already present is kept.
      if (parent->resultsCache_.find(service.c_str()) == parent->resultsCache_.end())
        parent->resultsCache_[service.c_str()] = Result{uri, body};
    } catch (const plat::Exception& e) {
      vlog.error("Illegal Discovery service data: %s", e.str());
      HostedException bad(HostedException::kDiscovery, kCodeBed, e.str());
      // rediscover resets this Task and clears error, so the failure is stored only afterwards.
      // For "discovery" it also starts a new request on this same Task, which is dropped with the
      // Task after deliver.
      parent->rediscover(service.c_str());
      error.emplace(bad);
    }
    parent->deliver(this);
  }

  void requestFailed(HostedRequest*, const plat::Exception& e) override {
    // Copied because the request holding the URL is released next.
    std::string url = request ? request->url() : "";
    request.reset();
    if (isRetryable(e)) {
      HostedDiscovery* p = parent;
      // A Task for another name stays in the map with neither a request nor an armed timer, which
      // is the state discovered looks for. Its callers hear nothing yet, and the lookup is
      // repeated after a fresh "discovery" answer.
      p->blacklistUri(url.c_str());
      p->rediscover(kDiscoveryService);
      p->find(kDiscoveryService, p);
      return;
    }
    HostedDiscoveryException failure(e);
    auto* http = dynamic_cast<const http::HttpError*>(&e);
    // The text then ends like "Unable to find service: rendezvous".
    if (http && http->status == 204) failure.appendf(": %s", service.c_str());
    error.emplace(failure);
    parent->deliver(this);
  }

  bool handleTimeout(plat::Timer*) override {
    parent->deliver(this);
    return false;
  }

  std::vector<HostedDiscoveryCallback*> callbacks;
  std::unique_ptr<HostedRequest> request;
  HostedDiscovery* parent;
  plat::String service;
  // Unset: success.
  std::optional<HostedException> error;
  plat::Timer timer;
};

// ---- The client ----

HostedDiscovery::HostedDiscovery(plat::SharedPtr<HostedRequestContext> context,
                                 plat::SharedPtr<HostedClient> client,
                                 const SourceFactory& makeSource)
    : context_(std::move(context)), client_(std::move(client)), source_(makeSource(*this)) {}

HostedDiscovery::~HostedDiscovery() {
  // Requests and timers go before what they point at.
  tasks_.clear();
  resultsCache_.clear();
}

HostedDiscovery::SourceFactory HostedDiscovery::fromConfig(const BootstrapConfig& config) {
  return fromUris(config.discoveryUris(), config.maxBackoffSecs());
}

HostedDiscovery::SourceFactory HostedDiscovery::fromUris(std::vector<plat::String> uris,
                                                         int maxBackoffSecs) {
  // The constructor calls the factory before bootstrapping_, tasks_ and blacklist_ are
  // constructed, so a source may keep the callback reference but must not call it yet.
  return [uris = std::move(uris), maxBackoffSecs](
             HostedBootstrapCallback& callback) -> std::unique_ptr<DiscoveryUriSource> {
    return std::make_unique<DiscoveryUriList>(uris, maxBackoffSecs, callback);
  };
}

HostedDiscovery::SourceFactory HostedDiscovery::fromBootstrap(HostedContext& context,
                                                              HostedClient& client) {
  return [&context,
          &client](HostedBootstrapCallback& callback) -> std::unique_ptr<DiscoveryUriSource> {
    return std::make_unique<HostedBootstrap>(context, client, &callback);
  };
}

void HostedDiscovery::startBootstrap() {
  if (bootstrapping_) return;
  bootstrapping_ = true;
  source_->start();
}

void HostedDiscovery::find(const char* service, HostedDiscoveryCallback* callback) {
  // Callers asking for the same name share the Task already pending for it.
  plat::SharedPtr<Task>& slot = tasks_[service];
  if (!slot) slot.reset(new Task(this, service));
  Task* task = slot.get();
  task->addCallback(callback);
  if (resultsCache_.count(service)) {
    // Drops an old error or request, so that deliver takes the success path and reads the cache.
    task->reset();
    task->timer.start(0);
    return;
  }
  if (std::strcmp(service, kDiscoveryService) == 0) {
    if (discoveryUri_.isNull())
      startBootstrap();
    else if (!task->request && !task->timer.isArmed())
      // A lookup already on its way answers this caller too.
      task->start(discoveryUri_.c_str());
    return;
  }
  // This object becomes a callback of the "discovery" Task; its discovered method later starts the
  // Task registered above.
  find(kDiscoveryService, this);
}

void HostedDiscovery::cancel(const char* service, HostedDiscoveryCallback* callback) {
  // A Task being delivered has already left tasks_, so it can only be reached here.
  for (Task* t : delivering_)
    if (t->service == service) t->removeCallback(callback);
  auto it = tasks_.find(service);
  if (it == tasks_.end()) return;
  it->second->removeCallback(callback);
  // A Task whose request is still out is kept without callbacks, and its reply still fills the
  // cache.
  if (!it->second->hasCallbacks() && !it->second->request) tasks_.erase(it);
}

void HostedDiscovery::rediscover(const char* service) {
  resultsCache_.erase(service);
  auto it = tasks_.find(service);
  if (it == tasks_.end()) return;
  it->second->reset();
  find(kDiscoveryService, this);
}

int HostedDiscovery::blacklistUri(const char* uri) {
  // The default of 3600 s gives 3600000 ms, and the returned delay is 3605000. The arithmetic is
  // done in 64 bits and clamped to fit an int.
  int64_t ms = int64_t(int(hostedDiscoveryBlacklistTimeParam())) * 1000;
  int durationMs = ms > INT_MAX ? INT_MAX : int(ms);
  vlog.debug("Blacklist URI: %s", uri);
  try {
    blacklist_.add(uri, durationMs);
  } catch (const plat::Exception& e) {
    vlog.error("Unable to add server to blacklist - %s", e.str());
  }
  // Bases are compared, so blacklisting any path on the server in use drops the initial URI, and
  // the next "discovery" request needs another from source_.
  if (!discoveryUri_.isNull() && blacklist_.contains(discoveryUri_.c_str()))
    discoveryUri_ = plat::String();
  // The extra 5 s put the caller's retry after the expiry.
  int64_t retry = int64_t(durationMs) + 5000;
  return retry > INT_MAX ? INT_MAX : int(retry);
}

int HostedDiscovery::maxBackoffSecs() const {
  return source_->maxBackoffSecs();
}

void HostedDiscovery::deliver(Task* task) {
  auto it = tasks_.find(task->service.c_str());
  plat::SharedPtr<Task> this_;
  // This reference keeps the Task alive through the loop once the map has let go of it.
  if (it != tasks_.end() && it->second.get() == task) this_ = it->second;
  PLAT_ASSERT(this_.get());
  // Erased before the callbacks run, so a find from one of them gets a new Task and does not join
  // this one.
  tasks_.erase(it);
  delivering_.push_back(task);
  struct Done {
    std::vector<Task*>& stack;
    ~Done() { stack.pop_back(); }
  } done{delivering_};
  // By index: a cancel from a callback clears entries but never removes one.
  for (size_t i = 0; i < task->callbacks.size(); i++) {
    HostedDiscoveryCallback* cb = task->callbacks[i];
    if (!cb) continue;
    task->callbacks[i] = nullptr;
    if (task->error) {
      cb->discoveryFailed(task->service.c_str(), *task->error);
      continue;
    }
    auto r = resultsCache_.find(task->service.c_str());
    PLAT_ASSERT(r != resultsCache_.end());
    BedReader reader(r->second.reply.length(), r->second.reply.data());
    BedPtr reply = decodeBed(reader, nullptr, true);
    cb->discovered(task->service.c_str(), r->second.uri.c_str(), reply->asMap());
  }
}

void HostedDiscovery::bootstrapComplete(const char* uri) {
  bootstrapping_ = false;
  if (blacklist_.contains(uri)) {
    vlog.debug("Skipping blacklisted Discovery URI: %s", uri);
    // A DiscoveryUriList ends this chain with bootstrapFailed once its URIs run out.
    startBootstrap();
    return;
  }
  // Requests sent by way of the previous endpoint are dropped; their Tasks wait for discovered.
  for (auto& t : tasks_) t.second->reset();
  resultsCache_.clear();
  vlog.debug("Using initial Discovery service at %s", uri);
  if (discoveryUri_.isNull() || discoveryUri_ != uri) discoveryUri_ = plat::String(uri);
  auto it = tasks_.find(kDiscoveryService);
  if (it != tasks_.end()) it->second->start(discoveryUri_.c_str());
}

void HostedDiscovery::bootstrapFailed(const HostedException& error) {
  bootstrapping_ = false;
  // Otherwise the failure would reach discoveryFailed, which asks the source again, and the walk
  // would start over without end.
  cancel(kDiscoveryService, this);
  for (auto& t : tasks_) t.second->fail(error);
  resultsCache_.clear();
}

void HostedDiscovery::discovered(const char*, const char* uri, const BedMap&) {
  vlog.debug("Using Discovery service at %s", uri);
  // Starting a lookup may fail it at once; the task map is stable meanwhile.
  std::vector<plat::SharedPtr<Task>> waiting;
  // An armed timer means the Task already has an outcome to deliver.
  for (auto& t : tasks_)
    if (!t.second->request && !t.second->timer.isArmed()) waiting.push_back(t.second);
  for (auto& t : waiting) t->start(uri);
}

void HostedDiscovery::discoveryFailed(const char*, const HostedException& error) {
  vlog.info("Lookup for Discovery service failed: %s", error.text());
  const char* code = error.code();
  // Refused credentials or a missing Discovery service go straight to the pending Tasks; the
  // remaining initial URIs are not tried.
  if (error.kind() == HostedException::kDiscovery &&
      (std::strcmp(code, "HTTPUnauthorized") == 0 || std::strcmp(code, "HTTPForbidden") == 0 ||
       std::strcmp(code, kCodeDsyNoService) == 0)) {
    for (auto& t : tasks_) t.second->fail(error);
    return;
  }
  // If the URIs run out, callers get this error in place of BTPNoBootstrap.
  source_->setLastError(error);
  // With no URI held, find asks the source for the next one and does not repeat the one that
  // failed.
  discoveryUri_ = plat::String();
  find(kDiscoveryService, this);
}

}  // namespace hosted
