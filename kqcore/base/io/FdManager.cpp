/*
 * Holds the part of the event loop that does not depend on how descriptors are polled: the
 * thread's current loop, the registered handlers and the calls due to them. Handlers are marked in
 * pending sets, and dispatch runs timers, then address, read and write calls. Setting or
 * withdrawing interest also edits these sets, so a handler can leave in the middle of a pass.
 */
#include "kqcore/base/io/FdManager.h"

#include <iterator>

#include "kqcore/base/io/FdKicker.h"

namespace io {

namespace {
thread_local FdManager* currentManager = nullptr;
}  // namespace

// Both vectors must be sorted for set_union, which also keeps a handler found in both only once.
void FdManager::HandlerSet::merge(const HandlerSet& other) {
  if (other.v_.empty()) return;
  std::vector<FdHandler*> out;
  out.reserve(v_.size() + other.v_.size());
  std::set_union(v_.begin(), v_.end(), other.v_.begin(), other.v_.end(), std::back_inserter(out));
  v_.swap(out);
}

// Loops on one thread form a stack through previous_, so they must be destroyed in reverse order
// of creation.
FdManager::FdManager(bool nested)
    : timerManager_(nested), wakeTimer_(this), previous_(currentManager) {
  currentManager = this;
  // A plat::Kicker always lives on a thread with a loop: give it its pipe.
  installKickerPipeFactory();
}

FdManager::~FdManager() {
  while (!handlers_.empty()) {
    FdHandler* h = handlers_.back();
    // Removed before the call, so the handler is free to change the set and the loop still ends.
    handlers_.popBack();
    h->fdManagerDestroyed();
  }
  currentManager = previous_;
  wakeTimer_.stop();
}

FdManager* FdManager::current() {
  return currentManager;
}

void FdManager::registerHandler(FdHandler* handler, bool add) {
  if (add) {
    handlers_.insert(handler);
    return;
  }
  handlers_.erase(handler);
  // A handler that leaves may be freed next: no interest of it may stay
  // behind for select() to read.
  interestChanged(handler, false, false, false, false, false);
  pendingRead_.erase(handler);
  pendingWrite_.erase(handler);
  pendingAddress_.erase(handler);
  dispatchRead_.erase(handler);
  dispatchWrite_.erase(handler);
  dispatchAddress_.erase(handler);
}

void FdManager::setInterest(FdHandler* handler, bool read, bool write, bool except, bool accept,
                            bool addressChange) {
  // Read, except and accept share one readable call, so it is cancelled only when all three are
  // off.
  if (!read && !except && !accept) {
    pendingRead_.erase(handler);
    dispatchRead_.erase(handler);
  }
  if (!write) {
    pendingWrite_.erase(handler);
    dispatchWrite_.erase(handler);
  }
  if (!addressChange) {
    pendingAddress_.erase(handler);
    dispatchAddress_.erase(handler);
  }
  interestChanged(handler, read, write, except, accept, addressChange);
}

void FdManager::markReadable(FdHandler* handler) {
  pendingRead_.insert(handler);
  wake();
}

void FdManager::markWritable(FdHandler* handler) {
  pendingWrite_.insert(handler);
  wake();
}

// Unlike markWritable, this does not arm the wake timer.
void FdManager::setWriteReady(FdHandler* handler, bool ready) {
  if (ready) {
    pendingWrite_.insert(handler);
  } else {
    pendingWrite_.erase(handler);
    dispatchWrite_.erase(handler);
  }
}

void FdManager::wake() {
  // Armed on this loop's own timers, also while a nested loop is current.
  if (!wakeTimer_.isArmed()) timerManager_.addTimer(&wakeTimer_, 0);
}

bool FdManager::handleTimeout(plat::Timer*) {
  return false;
}

void FdManager::interestChanged(FdHandler*, bool, bool, bool, bool, bool) {}

void FdManager::newFd(int) {}

void FdManager::dispatchKind(HandlerSet& pending, HandlerSet& running, void (FdHandler::*call)()) {
  // Handlers marked during the calls go to `pending` and wait for the next pass, so one that marks
  // itself cannot hold the loop here. With A, B and C queued, C runs first; if B then throws, A is
  // kept for later but B is not retried.
  running.swap(pending);
  pending.clear();
  while (!running.empty()) {
    FdHandler* h = running.back();
    running.popBack();
    try {
      (h->*call)();
    } catch (...) {
      // Keep the calls not made for the next pass rather than losing them.
      pending.merge(running);
      running.clear();
      wake();
      throw;
    }
  }
}

void FdManager::dispatch() {
  try {
    timerManager_.processTimers();
  } catch (...) {
    // No queued call has run yet, so the sets are intact and only need a prompt next pass.
    if (!pendingAddress_.empty() || !pendingRead_.empty() || !pendingWrite_.empty()) wake();
    throw;
  }
  dispatchKind(pendingAddress_, dispatchAddress_, &FdHandler::addressChanged);
  dispatchKind(pendingRead_, dispatchRead_, &FdHandler::readable);
  dispatchKind(pendingWrite_, dispatchWrite_, &FdHandler::writable);
}

}  // namespace io
