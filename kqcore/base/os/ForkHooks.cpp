/*
 * Holds the hooks in atomic slots, null meaning free, which are claimed and cleared by
 * compare-and-exchange and run in slot order.
 */
#include "kqcore/base/os/ForkHooks.h"

#include <atomic>

#include "kqcore/base/plat/Assert.h"

namespace os {

namespace {

// A fixed table: the child walks it without allocating.
std::atomic<ForkChildHook> hooks[kMaxForkChildHooks];

}  // namespace

void addForkChildHook(ForkChildHook hook) {
  if (!hook) return;
  // Search the whole table before claiming: a removal can leave a free slot ahead of an existing
  // entry.
  for (auto& h : hooks)
    if (h.load() == hook) return;
  for (auto& h : hooks) {
    ForkChildHook expected = nullptr;
    if (h.compare_exchange_strong(expected, hook)) return;
  }
  PLAT_ASSERT_MSG(false, "more than %d fork child hooks", kMaxForkChildHooks);
}

void removeForkChildHook(ForkChildHook hook) {
  for (auto& h : hooks) {
    ForkChildHook expected = hook;
    h.compare_exchange_strong(expected, nullptr);
  }
}

void runForkChildHooks() {
  for (auto& h : hooks)
    if (ForkChildHook fn = h.load()) fn();
}

}  // namespace os
