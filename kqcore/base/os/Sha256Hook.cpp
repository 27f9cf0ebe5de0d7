/*
 * Holds one process-wide digest function in an atomic pointer and sends SHA-256 requests through
 * it, throwing when none is installed.
 */
#include "kqcore/base/os/Sha256Hook.h"

#include <atomic>

#include "kqcore/base/plat/Exception.h"

namespace os {

namespace {

std::atomic<Sha256Fn> hook{nullptr};

}  // namespace

void setSha256Hook(Sha256Fn fn) {
  hook.store(fn);
}

Sha256Fn sha256Hook() {
  return hook.load();
}

void sha256(const void* data, int len, unsigned char out[32]) {
  // Loaded once, so the null check and the call use the same pointer even if the hook is changed
  // meanwhile.
  Sha256Fn fn = hook.load();
  if (!fn) throw plat::Exception("No SHA-256 digest available");
  fn(data, len, out);
}

}  // namespace os
