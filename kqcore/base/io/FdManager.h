// The per-thread event loop: the descriptors registered on this thread (each
// an io::FdHandler), the thread's timers (a plat::TimerManager owned here) and
// the ready lists through which descriptor events and events raised by code
// reach their handlers. io::FdSelectManager is the concrete loop.
//
// A dispatch pass runs the due timers, then address changes, then reads, then
// writes; within a kind from the highest handler pointer to the lowest, each
// handler at most once. A handler queued during the dispatch runs in this pass
// when its kind's turn is still to come, else in the next one (which then does
// not wait). When a callback throws, the exception leaves the pass and the
// handlers it did not reach stay queued for the next pass.
//
// A manager and its handlers, lists and timers belong to one thread; nothing
// here is locked. Other threads wake a loop only through an io::FdKicker.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TimerManager.h"

namespace io {

class FdManager : public plat::Timer::Callback {
 public:
  // Handlers as a sorted vector of pointers, each at most once.
  class HandlerSet {
   public:
    bool contains(FdHandler* h) const { return std::binary_search(v_.begin(), v_.end(), h); }
    void insert(FdHandler* h) {
      if (v_.empty() || v_.back() < h) {
        v_.push_back(h);
        return;
      }
      auto it = std::lower_bound(v_.begin(), v_.end(), h);
      if (*it != h) v_.insert(it, h);
    }
    void erase(FdHandler* h) {
      auto it = std::lower_bound(v_.begin(), v_.end(), h);
      if (it != v_.end() && *it == h) v_.erase(it);
    }
    // Adds every member of `other`.
    void merge(const HandlerSet& other);
    bool empty() const { return v_.empty(); }
    size_t size() const { return v_.size(); }
    FdHandler* back() const { return v_.back(); }
    void popBack() { v_.pop_back(); }
    void clear() { v_.clear(); }
    void swap(HandlerSet& other) { v_.swap(other.v_); }
    std::vector<FdHandler*>::const_iterator begin() const { return v_.begin(); }
    std::vector<FdHandler*>::const_iterator end() const { return v_.end(); }

   private:
    std::vector<FdHandler*> v_;
  };

  // Makes the thread's timer manager (nested false asserts that the thread has
  // none yet) and becomes the thread's current manager.
  explicit FdManager(bool nested = false);
  // Tells every handler fdManagerDestroyed (highest pointer first), restores
  // the previous manager and disarms the timers.
  ~FdManager() override;

  FdManager(const FdManager&) = delete;
  FdManager& operator=(const FdManager&) = delete;

  // The calling thread's current manager, or null.
  static FdManager* current();

  // add: joins the handlers. Remove: leaves the handlers, every ready list
  // and every interest of the concrete manager.
  void registerHandler(FdHandler* handler, bool add);
  bool isRegistered(FdHandler* handler) const { return handlers_.contains(handler); }
  // Drops the handler from the ready lists of the kinds it no longer wants,
  // then tells the concrete manager (which may refuse by throwing).
  void setInterest(FdHandler* handler, bool read, bool write, bool except, bool accept,
                   bool addressChange);
  // Queue a readable or writable call for the next dispatch; the next wait
  // does not block.
  void markReadable(FdHandler* handler);
  void markWritable(FdHandler* handler);
  // ready: queue a writable call without waking the loop; not ready: drop it.
  void setWriteReady(FdHandler* handler, bool ready);
  // Makes the next wait a poll (the wake timer, armed with 0 ms).
  void wake();

  plat::TimerManager& timerManager() { return timerManager_; }
  const HandlerSet& handlers() const { return handlers_; }

 protected:
  // The wake timer: nothing to do.
  bool handleTimeout(plat::Timer* timer) override;
  // How the concrete manager learns a handler's interest.
  virtual void interestChanged(FdHandler* handler, bool read, bool write, bool except, bool accept,
                               bool addressChange);
  // A descriptor just created by an accept; nothing to do in these managers.
  virtual void newFd(int fd);

  // Queues a handler from a descriptor event (no wake-up needed).
  void queueRead(FdHandler* handler) { pendingRead_.insert(handler); }
  void queueWrite(FdHandler* handler) { pendingWrite_.insert(handler); }
  // Timers, then address changes, reads and writes.
  void dispatch();

 private:
  void dispatchKind(HandlerSet& pending, HandlerSet& running, void (FdHandler::*call)());

  HandlerSet handlers_;
  HandlerSet pendingRead_, pendingWrite_, pendingAddress_;
  HandlerSet dispatchRead_, dispatchWrite_, dispatchAddress_;
  plat::TimerManager timerManager_;
  plat::Timer wakeTimer_;
  FdManager* previous_;
};

}  // namespace io
