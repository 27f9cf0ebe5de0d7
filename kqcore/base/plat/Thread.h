// Named threads whose body is a ThreadRunner, and the calling thread's Thread.
//
// Lifecycle: created (0) -> started (1) by start() -> stopped (2) when the body
// returns or fails -> joined (3) by join(), which the destructor also calls.
// A Thread made for a thread that was not started through this class (the
// main thread) is native (4) and never changes state. A Thread must outlive
// its system thread: its owner tells the body to end, then destroys it.
//
// Every step is logged at level 100 as "%-9s %s %lx%s%s" (event word, thread
// name, system thread id, and ": " with a detail or nothing). The lines go to
// the hook set with setThreadLogHook, which the logging layer points at its
// "Threading" log source; with no hook they are dropped.
#pragma once

#include <pthread.h>

#include "kqcore/base/plat/Condition.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/String.h"

namespace plat {

class Thread;

class ThreadRunner {
 public:
  virtual ~ThreadRunner() = default;
  // The thread's body; returns when the thread is to end.
  virtual void run(Thread* thread) = 0;
};

class Thread {
 public:
  enum State { kCreated = 0, kStarted = 1, kStopped = 2, kJoined = 3, kNative = 4 };

  // `runner` may be null when a derived class replaces run().
  Thread(const char* name, ThreadRunner* runner);
  // A native thread object for an existing system thread: name "Native".
  explicit Thread(pthread_t id);
  // Logs "destroy", joins, logs "destroyed".
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Creates the system thread once; later calls do nothing. When the system
  // refuses, throws plat::SystemException "pthread_create" and the thread
  // counts as stopped (join then does not wait).
  void start();
  // Waits for the body to end (at once for native and joined threads, and for
  // threads never started). When several threads join at once, the later ones
  // wait until the first join has finished.
  void join();

  // The calling thread's Thread; for a thread not started through this class
  // a native object is made on first call and kept for the thread's life (for
  // the main thread: for the rest of the process).
  static Thread* current();

  const char* getName() const { return name_.c_str(); }
  pthread_t getId() const { return id_; }
  int getState();

 protected:
  // Calls the runner with this thread; a derived class may replace it.
  virtual void run();

 private:
  static void* entry(void* arg) noexcept;
  void log(const char* event, const char* detail = nullptr, pthread_t id = 0) const;

  String name_;
  pthread_t id_ = 0;
  ThreadRunner* runner_ = nullptr;
  Mutex mutex_;
  int state_;
  bool joinClaimed_ = false;
  bool joinDone_ = false;
  Condition joinDoneCond_{&mutex_};
};

// Receives every lifecycle line with its level (100). May be called on any
// thread, so it must be thread-safe.
using ThreadLogFn = void (*)(int level, const char* text);
void setThreadLogHook(ThreadLogFn fn) noexcept;
ThreadLogFn threadLogHook() noexcept;

}  // namespace plat
