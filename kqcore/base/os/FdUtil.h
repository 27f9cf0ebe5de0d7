// Descriptor utilities: close-on-exec flags and copies, blocking mode, and
// closing what a new child must not inherit.
//
// The throwing forms raise plat::SystemException with the quoted operation and
// errno, and close any descriptor they made before throwing.
#pragma once

#include <set>

namespace os {

// Clears (inheritable) or sets FD_CLOEXEC. Throws "setInheritable"; with
// closeOnFailure the descriptor is closed first.
void setInheritable(int fd, bool inheritable, bool closeOnFailure = false);
// The same; false on failure (errno kept, also after the close).
bool trySetInheritable(int fd, bool inheritable, bool closeOnFailure = false);
// FD_CLOEXEC is clear. Throws "getInheritable".
bool getInheritable(int fd);

// Sets or clears O_NONBLOCK only; every other status flag (O_APPEND, ...)
// stays. Throws "setBlocking". The same as io::setFdBlocking, which it calls.
void setBlocking(int fd, bool blocking);

// A close-on-exec copy (F_DUPFD_CLOEXEC, else dup and FD_CLOEXEC). Throws
// "fcntl(F_DUPFD_CLOEXEC)", "dup" or "setInheritable".
int dupCloseOnExec(int fd);
// dup3(O_CLOEXEC), else dup2 and FD_CLOEXEC. Equal numbers fail with EINVAL.
bool tryDup2CloseOnExec(int oldFd, int newFd);
// Throws "dup2".
void dup2CloseOnExec(int oldFd, int newFd);
int closeFd(int fd);

// Closes every descriptor from `lowest` up; errors are ignored.
void closeFdsFrom(int lowest);
// Closes every descriptor from `lowest` up that is not in `keep`.
void closeFdsExcept(int lowest, const std::set<int>& keep);
// Opens "/dev/null" (inheritable) on each of 0, 1 and 2 that is not open.
void ensureStdFds();

}  // namespace os
