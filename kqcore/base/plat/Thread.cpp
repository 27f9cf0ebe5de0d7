#include "kqcore/base/plat/Thread.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "kqcore/base/plat/Exception.h"

namespace plat {

namespace {

constexpr int kThreadLogLevel = 100;

std::atomic<ThreadLogFn> logHook{nullptr};

// Native objects made by Thread::current() for foreign threads go with them.
void releaseCurrent(void* p) {
  Thread* t = static_cast<Thread*>(p);
  if (t->getState() == Thread::kNative) delete t;
}

pthread_key_t currentKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, releaseCurrent);
    return k;
  }();
  return key;
}

// Made before main, so that no thread races to create it.
[[maybe_unused]] const pthread_key_t initKey = currentKey();

}  // namespace

void setThreadLogHook(ThreadLogFn fn) noexcept {
  logHook.store(fn, std::memory_order_release);
}

ThreadLogFn threadLogHook() noexcept {
  return logHook.load(std::memory_order_acquire);
}

void Thread::log(const char* event, const char* detail, pthread_t id) const {
  ThreadLogFn fn = threadLogHook();
  if (!fn) return;
  const char* fmt = "%-9s %s %lx%s%s";
  unsigned long tid = static_cast<unsigned long>(id);
  const char* sep = detail ? ": " : "";
  if (!detail) detail = "";
  int n = snprintf(nullptr, 0, fmt, event, getName(), tid, sep, detail);
  if (n < 0) return;
  std::vector<char> text(static_cast<size_t>(n) + 1);
  snprintf(text.data(), text.size(), fmt, event, getName(), tid, sep, detail);
  fn(kThreadLogLevel, text.data());
}

Thread::Thread(const char* name, ThreadRunner* runner)
    : name_(name), runner_(runner), state_(kCreated) {
  log("created");
}

Thread::Thread(pthread_t id) : name_("Native"), id_(id), state_(kNative) {
  log("native", nullptr, id_);
}

Thread::~Thread() {
  pthread_t id;
  {
    Lock lock(mutex_);
    id = id_;
  }
  log("destroy", nullptr, id);
  join();
  log("destroyed", nullptr, id);
}

int Thread::getState() {
  Lock lock(mutex_);
  return state_;
}

void Thread::run() {
  if (runner_) runner_->run(this);
}

void Thread::start() {
  Lock lock(mutex_);
  if (state_ != kCreated) return;
  state_ = kStarted;
  int err = pthread_create(&id_, nullptr, &Thread::entry, this);
  if (err != 0) {
    id_ = 0;
    state_ = kStopped;
    throw SystemException("pthread_create", err);
  }
}

void* Thread::entry(void* arg) noexcept {
  Thread* self = static_cast<Thread*>(arg);
  pthread_t id = pthread_self();
  pthread_setspecific(currentKey(), self);
  self->log("started", nullptr, id);
  // Any exception other than ours ends the process (this function is noexcept).
  try {
    self->run();
    self->log("stopped", nullptr, id);
  } catch (Exception& e) {
    self->log("failed", e.str(), id);
  }
  pthread_setspecific(currentKey(), nullptr);
  Lock lock(self->mutex_);
  self->state_ = kStopped;
  return nullptr;
}

void Thread::join() {
  pthread_t id;
  bool first;
  {
    Lock lock(mutex_);
    // Joined but not yet done means a first join is still finishing.
    if (state_ == kNative || joinDone_) return;
    id = id_;
    first = !joinClaimed_;
    joinClaimed_ = true;
  }
  log("join", nullptr, id);
  if (!first) {
    // Another join owns the system thread; returning earlier would let the
    // destructor free the object under the running body.
    {
      Lock lock(mutex_);
      while (!joinDone_) joinDoneCond_.wait();
    }
    log("joined", nullptr, id);
    return;
  }
  if (id != 0) pthread_join(id, nullptr);
  {
    Lock lock(mutex_);
    state_ = kJoined;
  }
  log("joined", nullptr, id);
  // Last use of the object by this join: a waiting destructor may free it.
  Lock lock(mutex_);
  joinDone_ = true;
  joinDoneCond_.broadcast();
}

Thread* Thread::current() {
  pthread_key_t key = currentKey();
  Thread* t = static_cast<Thread*>(pthread_getspecific(key));
  if (!t) {
    t = new Thread(pthread_self());
    pthread_setspecific(key, t);
  }
  return t;
}

}  // namespace plat
