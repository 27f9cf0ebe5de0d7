// Small descriptor helpers of the I/O layer. The process layer has fuller
// socket utilities; these exist so that transports and listeners need nothing
// above them.
#pragma once

#include <sys/resource.h>

namespace io {

// Once per process (later calls return at once): SIGPIPE at its default
// action becomes ignored, and the RLIMIT_NOFILE limits are saved and a soft
// limit above 1024 (the limit of select()) is lowered to 1024. Failures are
// logged, never thrown.
void initSocketUtil();
// The RLIMIT_NOFILE limits as initSocketUtil found them (for children that
// ask for them back); false when they were never read.
bool savedFileLimit(struct rlimit* out);

// Clears (blocking) or sets O_NONBLOCK; failure throws plat::SystemException
// "setBlocking".
void setFdBlocking(int fd, bool blocking);

// A close-on-exec socket pair of the given type (SOCK_STREAM...); failure
// throws plat::SystemException "socketpair".
void makeSocketPair(int type, int fds[2]);

}  // namespace io
