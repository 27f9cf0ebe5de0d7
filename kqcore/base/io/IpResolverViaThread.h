// The resolver whose server runs on a thread of its own ("IpResolveThread",
// with its own event loop), connected over a Unix socket pair. The thread is
// started when a request needs it and ends when the resolver closes the
// connection after the last answer; the next request starts a new one.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/io/IpResolverIpc.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/Thread.h"

namespace io {

class Io;

class IpResolverViaThread : public IpResolverIpc, private plat::ThreadRunner {
 public:
  IpResolverViaThread() = default;
  // Closes the connection, joins the threads, then tells the waiting
  // callbacks resolverDestroyed.
  ~IpResolverViaThread() override;

 protected:
  void launchServer() override;

 private:
  void run(plat::Thread* thread) override;
  void releaseServerEnd();
  // Joins the earlier threads that have ended.
  void reapRetired();

  // The server end made by launchServer, for the thread it started.
  plat::Mutex handoffMutex_;
  plat::Thread* handoffThread_ = nullptr;
  Io* serverEnd_ = nullptr;
  std::unique_ptr<plat::Thread> thread_;
  // Earlier threads not yet seen to end. They are joined later rather than
  // at the next launch, which may come from inside a callback on this loop
  // before the old connection's descriptor has been closed.
  std::vector<std::unique_ptr<plat::Thread>> retired_;
};

}  // namespace io
