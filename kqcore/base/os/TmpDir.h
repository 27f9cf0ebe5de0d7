// The per-user directory under /tmp that holds this program's local sockets.
//
// Its name "/tmp/.<path component>-<uid>" is predictable, so another local
// user may have made it first, or put a symbolic link there. It is therefore
// only used when it is a real directory owned by the effective user with mode
// 0700; nothing is ever chown'ed or chmod'ed that this process did not just
// create.
#pragma once

#include "kqcore/base/plat/DString.h"

namespace os {

// "/tmp". The environment (TMPDIR) is not consulted: every process of the
// system, whatever its environment, must find the same sockets.
const char* getTmpBase();

// out = "%s/.%s-%s" of getTmpBase(), the path component and the suffix. With
// no suffix (null or empty) the suffix is the effective uid ("%u") and the
// directory is made safe with makePrivateDir; another user's directory
// (given suffix) is only named. An unset path component falls back to
// plat::ProcessIdentity::pathComp().
void getUserTmpDir(plat::DString& out, const char* suffix = nullptr);

// Creates `path` with mode 0700 or accepts an existing one; then it must be a
// directory (lstat: not a symbolic link) owned by the effective user with
// mode 0700, else plat::Exception "Unsafe directory %s: <reason>". A
// directory made here that lost bits to the umask is set to 0700. A failing
// mkdir or lstat throws SystemExceptionFmt "mkDir(%s)".
void makePrivateDir(const char* path);

}  // namespace os
