/*
 * Wraps recursive pthread mutexes that share one attribute object; failures of init, lock and
 * unlock are asserted.
 */
#include "kqcore/base/plat/Mutex.h"

#include <cstdio>

#include "kqcore/base/plat/Assert.h"

namespace plat {

namespace {

struct RecursiveAttr {
  pthread_mutexattr_t attr;
  RecursiveAttr() {
    pthread_mutexattr_init(&attr);
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0)
      fputs("WARNING: system libpthread has no recursive mutexes; deadlock may result.", stderr);
  }
  ~RecursiveAttr() { pthread_mutexattr_destroy(&attr); }
};

}  // namespace

const pthread_mutexattr_t* recursiveMutexAttr() {
  // Built on first use, so mutexes in static objects can be made in whatever order.
  static RecursiveAttr attr;
  return &attr.attr;
}

Mutex::Mutex() {
  int err = pthread_mutex_init(&mutex_, recursiveMutexAttr());
  PLAT_ASSERT(err == 0);
}

Mutex::~Mutex() {
  pthread_mutex_destroy(&mutex_);
}

void Mutex::lock() {
  int err = pthread_mutex_lock(&mutex_);
  PLAT_ASSERT(err == 0);
}

void Mutex::unlock() {
  int err = pthread_mutex_unlock(&mutex_);
  PLAT_ASSERT(err == 0);
}

bool Mutex::tryLock() {
  // Returns false on any error, not just when another thread holds the mutex.
  return pthread_mutex_trylock(&mutex_) == 0;
}

}  // namespace plat
