// Mutexes. Every mutex of the system is a recursive system mutex made with
// one process-wide attribute, so a thread may lock a mutex it already holds.
#pragma once

#include <pthread.h>

namespace plat {

// The process-wide recursive mutex attribute, made on first use. When the
// system refuses the recursive type a warning goes to standard error and the
// attribute is used as it is.
const pthread_mutexattr_t* recursiveMutexAttr();

class Mutex {
 public:
  Mutex();
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  void unlock();
  bool tryLock();

  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// Holds a mutex for the lifetime of a block.
class Lock {
 public:
  explicit Lock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Lock() { mutex_.unlock(); }

  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace plat
