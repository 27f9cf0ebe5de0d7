/*
 * Splits a configured address list once and hands out its entries one per fetch. A fetch just
 * saves the last error and arms the timer; the answer comes from the timer's callback, which moves
 * an index forward past tried addresses and reports the saved error when the list is used up. A
 * new fetch must wait until the former one has answered.
 */
#include "libs/hostedremoteaccess/CapsUrlSource.h"

#include "kqcore/base/plat/Assert.h"

namespace hostedremoteaccess {

CapsUrlList::CapsUrlList(const char* list, int maxBackoffSecs, CapsUrlSourceCallback* callback)
    : maxBackoffSecs_(maxBackoffSecs), callback_(callback), timer_(this) {
  const char* p = list ? list : "";
  while (*p) {
    const char* end = p;
    while (*end && *end != ';') end++;
    plat::String item(plat::strDup(p, int(end - p)));
    plat::strTrimLeft(item.data());
    plat::strTrimRight(item.data());
    // Blank entries are dropped: "a; ;b;" gives a and b.
    if (!item.empty()) urls_.push_back(std::move(item));
    p = *end ? end + 1 : end;
  }
}

CapsUrlList::~CapsUrlList() = default;

void CapsUrlList::fetch(const hosted::HostedException* error, int delayMs) {
  PLAT_ASSERT(!timer_.isArmed());
  lastError_.reset(error ? new hosted::HostedException(*error) : nullptr);
  timer_.start(delayMs);
}

void CapsUrlList::addTried(const char* url) {
  tried_.insert(plat::String(url));
}

bool CapsUrlList::handleTimeout(plat::Timer*) {
  while (next_ < urls_.size()) {
    const plat::String& url = urls_[next_++];
    // The insert both tests and marks, so an address listed twice is handed out once.
    if (tried_.insert(url).second) {
      // The callback may delete this source.
      plat::String copy(url);
      callback_->bootstrapInfoReady(copy);
      return false;
    }
  }
  if (lastError_) {
    // Copied for the same reason as the address above: lastError_ goes with this source.
    hosted::HostedException error(*lastError_);
    callback_->bootstrapInfoFailed(error);
  } else {
    callback_->bootstrapInfoFailed(hosted::HostedException(hosted::HostedException::kConfiguration,
                                                           hosted::kCodeConfigPkg, nullptr));
  }
  return false;
}

std::unique_ptr<CapsUrlSource> CapsUrlListFactory::create(const char* keyName,
                                                          CapsUrlSourceCallback* callback) {
  auto it = lists_.find(plat::String(keyName));
  return std::make_unique<CapsUrlList>(it == lists_.end() ? nullptr : it->second.c_str(),
                                       maxBackoffSecs_, callback);
}

}  // namespace hostedremoteaccess
