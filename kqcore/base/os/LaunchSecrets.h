// Secret launch arguments (passwords, tokens) travel outside the argument
// vector, which every user can read in /proc/<pid>/cmdline. The launcher
// writes them into a pipe that the child inherits and puts a reference in
// each one's place; the child reads them back with restoreSecretArgs.
//
//   reference:  "@launch-secret:<fd>:<index>"
//   pipe:       per secret, its length (u32 big-endian) and its bytes
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace os {

// The reference to secret `index` of the pipe read through `fd`.
plat::String secretArgRef(int fd, int index);

// A close-on-exec pipe holding `secrets`, its write end already closed; the
// read end, numbered `lowest` or above. Throws plat::SystemException
// ("pipe2", "fcntl(F_DUPFD_CLOEXEC)", "write") and plat::Exception "Secret
// launch arguments too long" when they do not fit into the pipe.
int makeSecretPipe(const std::vector<const plat::String*>& secrets, int lowest);

// Replaces every reference in the null-terminated `argv` with its secret.
// Each descriptor is read to its end once and closed; the texts live as
// long as the process. Throws plat::Exception "Launch secret %s is not
// available" when the descriptor does not hold it (for example when an
// elevation program closed it).
void restoreSecretArgs(char** argv);

}  // namespace os
