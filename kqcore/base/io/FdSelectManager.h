// The select()-based event loop of a thread (see FdManager.h).
//
// Only descriptors below FD_SETSIZE (1024) can be watched: interest in
// reading, writing or exceptional conditions for a handler whose descriptor is
// at or above it is refused with plat::SystemException (EMFILE), and such a
// descriptor never reaches select(). Handlers without a descriptor (-1) may
// declare interest; they are left out of the wait.
#pragma once

#include "kqcore/base/io/FdManager.h"

namespace io {

class FdSelectManager : public FdManager {
 public:
  explicit FdSelectManager(bool nested = false) : FdManager(nested) {}
  ~FdSelectManager() override;

  // One pass: waits in select() for the registered descriptors, at most
  // `timeoutMs` (-1: no limit) and no longer than until the next timer, then
  // dispatches. True when a timer's due time set the length of the wait or
  // select() returned anything but 0. A select() failure other than EINTR
  // throws plat::SystemException "select" before any callback.
  bool processEvents(int timeoutMs);

  bool wantsRead(FdHandler* h) const { return readInterest_.contains(h); }
  bool wantsWrite(FdHandler* h) const { return writeInterest_.contains(h); }
  bool wantsExcept(FdHandler* h) const { return exceptInterest_.contains(h); }

 protected:
  void interestChanged(FdHandler* handler, bool read, bool write, bool except, bool accept,
                       bool addressChange) override;

 private:
  HandlerSet readInterest_;
  HandlerSet writeInterest_;
  HandlerSet exceptInterest_;
};

}  // namespace io
