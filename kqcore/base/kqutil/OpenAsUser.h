// Opening a file with another user's rights, for files that another user
// names to this (possibly root) process, such as an X server's authority
// file.
#pragma once

#include <sys/types.h>

namespace kqutil {

// Opens the regular file `path` read-only with the rights of uid / gid (and
// the user's supplementary groups). Running as root for another user, a
// forked child takes that user's ids, opens the file and hands the
// descriptor back (within 10 s, else ETIMEDOUT); the calling process never
// changes ids. Anything but a regular file is refused, so no FIFO or device
// can block or act. Returns a descriptor (close-on-exec) or throws
// plat::SystemExceptionFmt "open(%s)" with the error (EPERM when a process
// that is not root asks for another user; a process asking for its own uid
// opens with its own rights).
int openFileAsUser(const char* path, uid_t uid, gid_t gid);

}  // namespace kqutil
