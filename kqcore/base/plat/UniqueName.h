// Names nobody else holds: a base followed by eight base-62 digits of 8
// random bytes, created exclusively.
#pragma once

#include <sys/types.h>

#include "kqcore/base/plat/DString.h"

namespace plat {

constexpr int kUniqueNameDigits = 8;

// Appends the eight digits to `path`.
void appendUniqueDigits(DString& path);
// True when `text` is exactly eight such digits.
bool isUniqueDigits(const char* text);

// Opens '<path><digits>' with `oflags` plus O_CREAT | O_EXCL (and close-on-
// exec), trying up to 10 names; `path` is left holding the last name tried.
// The descriptor, or -1 with errno (EEXIST when all ten names existed).
int createUniqueFd(DString& path, int oflags, mode_t mode);

}  // namespace plat
