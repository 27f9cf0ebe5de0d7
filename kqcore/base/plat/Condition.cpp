/*
 * Binds a pthread condition variable to one mutex, which a waiter gives up while asleep and holds
 * again on return.
 */
#include "kqcore/base/plat/Condition.h"

#include "kqcore/base/plat/Assert.h"

namespace plat {

Condition::Condition(Mutex* mutex) : mutex_(mutex) {
  pthread_cond_init(&cond_, nullptr);
}

Condition::~Condition() {
  pthread_cond_destroy(&cond_);
}

bool Condition::wait(int timeoutMs) {
  PLAT_ASSERT_MSG(timeoutMs == -1, "Condition timed wait not implemented yet");
  // A wake-up can come without a signal, so the caller must test its condition again.
  pthread_cond_wait(&cond_, mutex_->native());
  return true;
}

void Condition::signal() {
  pthread_cond_signal(&cond_);
}

void Condition::broadcast() {
  pthread_cond_broadcast(&cond_);
}

}  // namespace plat
