/*
 * Keeps three process-wide function pointers in atomics, so one thread may install a hook while
 * another reads it. Each setter replaces the earlier value, and a getter returns null until a
 * non-null pointer has been stored, so callers test the result first.
 */
#include "kqcore/base/plat/FatalHooks.h"

#include <atomic>

namespace plat {

namespace {

// Constant-initialised, so hooks may be installed from static initialisers.
constinit std::atomic<AssertionLogFn> logHook{nullptr};
constinit std::atomic<StackTraceFn> traceHook{nullptr};
constinit std::atomic<IpcLogFlushFn> flushHook{nullptr};

}  // namespace

void setAssertionLogHook(AssertionLogFn fn) noexcept {
  logHook.store(fn);
}
void setStackTraceHook(StackTraceFn fn) noexcept {
  traceHook.store(fn);
}
void setIpcLogFlushHook(IpcLogFlushFn fn) noexcept {
  flushHook.store(fn);
}

AssertionLogFn assertionLogHook() noexcept {
  return logHook.load();
}
StackTraceFn stackTraceHook() noexcept {
  return traceHook.load();
}
IpcLogFlushFn ipcLogFlushHook() noexcept {
  return flushHook.load();
}

}  // namespace plat
