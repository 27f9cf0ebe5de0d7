// Conversion between a command text and an argument vector: spaces and tabs
// separate, double quotes group, backslashes escape only before a double
// quote. Quoting each argument and splitting the result gives the vector back.
#pragma once

#include <vector>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/String.h"

namespace plat {

// Appends one string per argument of `text`, in order.
void splitCommandLine(std::vector<String>& out, const char* text);

// Appends `arg` in quoted form, after one space when `out` is not empty.
void quoteArgument(DString& out, const char* arg);

}  // namespace plat
