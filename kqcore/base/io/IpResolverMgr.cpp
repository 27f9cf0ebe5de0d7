/*
 * Picks the resolver with the fewest outstanding lookups, adding one when all are busy and the
 * limit allows. Each pick restarts the idle timer, whose handler erases idle resolvers. Both paths
 * must change count_ together with resolvers_.
 */
#include "kqcore/base/io/IpResolverMgr.h"

#include "kqcore/base/io/FdManager.h"
#include "kqcore/base/io/IpResolverViaThread.h"
#include "kqcore/base/io/SocketUtil.h"

namespace io {

IpResolver* IpResolverMgr::getResolver() {
  static IpResolverMgr mgr;
  return mgr.nextResolver();
}

IpResolverMgr::IpResolverMgr()
    : FdHandler(-1, false), idleTimer_(this), fdMgr_(FdManager::current()) {
  initSocketUtil();
  if (fdMgr_) fdMgr_->registerHandler(this, true);
}

IpResolverMgr::~IpResolverMgr() {
  if (fdMgr_) fdMgr_->registerHandler(this, false);
  idleTimer_.stop();
  resolvers_.clear();
  count_ = 0;
}

IpResolver* IpResolverMgr::createResolver() {
  return new IpResolverViaThread;
}

IpResolver* IpResolverMgr::nextResolver() {
  IpResolver* best = nullptr;
  int bestLoad = 0;
  for (auto& r : resolvers_) {
    int load = r->load();
    if (!best || load < bestLoad) {
      best = r.get();
      bestLoad = load;
    }
  }
  // Loads 1 and 2 add a third resolver; loads 0 and 2 reuse the first.
  if (!best || (bestLoad != 0 && count_ < kMaxResolvers)) {
    resolvers_.push_back(plat::SharedPtr<IpResolver>(createResolver()));
    count_++;
    best = resolvers_.back().get();
  }
  idleTimer_.start(kIdleMs);
  return best;
}

bool IpResolverMgr::handleTimeout(plat::Timer* /*timer*/) {
  if (count_ < 2) return false;
  for (auto it = resolvers_.begin(); it != resolvers_.end() && count_ >= 2;) {
    if ((*it)->load() == 0) {
      it = resolvers_.erase(it);
      count_--;
    } else {
      ++it;
    }
  }
  // True keeps the timer going while busy resolvers beyond the first remain to be checked again.
  return count_ >= 2;
}

}  // namespace io
