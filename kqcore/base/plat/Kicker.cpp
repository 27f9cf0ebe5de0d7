/*
 * Keeps the process-wide pipe factory in an atomic and uses it to give each Kicker a pipe of its
 * own, which the Kicker deletes when it is destroyed.
 */
#include "kqcore/base/plat/Kicker.h"

#include <atomic>

#include "kqcore/base/plat/Assert.h"

namespace plat {

namespace {
std::atomic<KickerPipeFactory> pipeFactoryHook{nullptr};
}  // namespace

void setKickerPipeFactory(KickerPipeFactory factory) noexcept {
  // Pairs with the acquire load below: a thread that sees the factory also sees what was written
  // before it was installed.
  pipeFactoryHook.store(factory, std::memory_order_release);
}

KickerPipeFactory kickerPipeFactory() noexcept {
  return pipeFactoryHook.load(std::memory_order_acquire);
}

Kicker::Kicker(Kickee* kickee) : kickee_(kickee), pipe_(nullptr) {
  PLAT_ASSERT(kickee);
  KickerPipeFactory pipeFactory = kickerPipeFactory();
  PLAT_ASSERT(pipeFactory);
  pipe_ = pipeFactory(this);
}

Kicker::~Kicker() {
  delete pipe_;
}

}  // namespace plat
