/*
 * Keeps the named destinations in a linked list without locks: constructors push at the head, and
 * lookups and listings simply walk it, which works because nothing is unlinked.
 */
#include "kqcore/base/plat/LogDest.h"

#include <strings.h>

#include <atomic>

namespace plat {

namespace {
// Constant-initialised, so destinations may register from any static
// initialiser.
std::atomic<LogDest*> logDestRegistryHead{nullptr};
}  // namespace

LogDest::LogDest(const char* name) : name_(name) {
  if (!name_) return;
  next_ = logDestRegistryHead.load();
  // A failed exchange loads the current head into next_, so the empty body is enough to retry.
  while (!logDestRegistryHead.compare_exchange_weak(next_, this)) {
  }
}

LogDest* LogDest::find(const char* name) {
  if (!name) return nullptr;
  for (LogDest* d = logDestRegistryHead.load(); d; d = d->next_)
    if (strcasecmp(d->name_, name) == 0) return d;
  return nullptr;
}

void LogDest::printNames(FILE* out) {
  for (LogDest* d = logDestRegistryHead.load(); d; d = d->next_)
    std::fprintf(out, "  %s\n", d->name_);
}

}  // namespace plat
