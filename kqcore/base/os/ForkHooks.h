// Code that must run in a forked child that goes on running this program
// without exec. The rule it serves: such a child re-seeds what it shares with
// its parent by copy, so that parent and child never share a random stream.
// An upper library (the random generator) registers its re-seed here; this
// library runs the hooks in its own forked children that do not exec
// (os::detachProcess without willExec).
//
// Hooks run in the new child right after the fork, one after another, on
// the only thread the child has: another thread of the parent may have held
// any lock at the fork, so a hook must not wait for a lock the parent's
// threads use (re-initialise it instead).
#pragma once

namespace os {

using ForkChildHook = void (*)();

// At most kMaxForkChildHooks; adding one twice keeps one entry. Register at
// start-up, on the main thread.
constexpr int kMaxForkChildHooks = 16;
void addForkChildHook(ForkChildHook hook);
void removeForkChildHook(ForkChildHook hook);

// Runs every hook; called by this library's forks that do not exec, and by
// any code that forks without exec itself.
void runForkChildHooks();

}  // namespace os
