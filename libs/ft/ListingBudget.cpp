/*
 * Keeps one process-wide byte count in an atomic, raised by take or add and lowered by give.
 */
#include "libs/ft/ListingBudget.h"

#include <atomic>

namespace ft {

namespace {

std::atomic<size_t> heldBytes{0};

}  // namespace

bool ListingBudget::take(size_t bytes) noexcept {
  size_t now = heldBytes.load(std::memory_order_relaxed);
  do {
    // Subtracting from the bound cannot wrap, as now + bytes could; add may already have pushed
    // now past it.
    if (bytes > kMaxBytes || now > kMaxBytes - bytes) return false;
  } while (!heldBytes.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void ListingBudget::add(size_t bytes) noexcept {
  heldBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void ListingBudget::give(size_t bytes) noexcept {
  heldBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t ListingBudget::held() noexcept {
  return heldBytes.load(std::memory_order_relaxed);
}

}  // namespace ft
