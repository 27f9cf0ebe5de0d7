// The process-wide pool of resolvers: at most three worker threads, handed
// out least-loaded first, shrinking to one resolver after a minute without
// requests. getResolver belongs to the thread that first called it (the main
// thread), whose event loop runs the pool's idle timer.
#pragma once

#include <list>

#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/io/IpResolver.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/Timer.h"

namespace io {

class FdManager;

class IpResolverMgr : public plat::Timer::Callback, public FdHandler {
 public:
  static constexpr int kMaxResolvers = 3;
  static constexpr int kIdleMs = 60000;

  // The resolver for the next lookup. The first call makes the pool on the
  // calling thread (destroyed at process exit).
  static IpResolver* getResolver();

  // A pool tied to the calling thread's event loop.
  IpResolverMgr();
  ~IpResolverMgr() override;

  // The least-loaded resolver (the earlier on ties); a new one while all
  // are busy and fewer than kMaxResolvers exist. Arms the idle check.
  IpResolver* nextResolver();
  int resolverCount() const noexcept { return count_; }

  // The idle check: idle resolvers are deleted while more than one remains.
  bool handleTimeout(plat::Timer* timer) override;

 protected:
  // A new IpResolverViaThread.
  virtual IpResolver* createResolver();

 private:
  void readable() override {}
  void fdManagerDestroyed() override { fdMgr_ = nullptr; }

  std::list<plat::SharedPtr<IpResolver>> resolvers_;
  int count_ = 0;
  plat::Timer idleTimer_;
  FdManager* fdMgr_;
};

}  // namespace io
