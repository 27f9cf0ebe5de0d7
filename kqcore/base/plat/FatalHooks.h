// Hooks through which the fatal-assertion path reaches logging and the stack
// trace, which live in later layers. Each is null until the owning layer
// installs it (typically from a static initialiser or at start-up); the
// fatal path calls whatever is installed and swallows any exception.
//
// - The logging layer installs setAssertionLogHook with a function that logs
//   `text` verbatim ("%s") at level 0 on its log source "Assertion", and
//   setIpcLogFlushHook with one that delivers the messages still queued for the
//   "ipc" log destination.
// - The process layer installs setStackTraceHook with a function that fills
//   `lines` with the calling thread's stack, each line "%2d %s" (the hook
//   itself left out); the fatal path logs every line as "stacktrace: %s".
//
// When no log hook is installed, warnings go to standard error.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace plat {

using AssertionLogFn = void (*)(const char* text);
using StackTraceFn = void (*)(std::vector<String>& lines);
using IpcLogFlushFn = void (*)();

void setAssertionLogHook(AssertionLogFn fn) noexcept;
void setStackTraceHook(StackTraceFn fn) noexcept;
void setIpcLogFlushHook(IpcLogFlushFn fn) noexcept;

AssertionLogFn assertionLogHook() noexcept;
StackTraceFn stackTraceHook() noexcept;
IpcLogFlushFn ipcLogFlushHook() noexcept;

}  // namespace plat
