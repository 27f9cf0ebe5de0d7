#include <execinfo.h>

#include <cstdlib>

#include "kqcore/base/os/PlatHooks.h"

namespace os {

namespace {
// One more than the lines given, for this function's own frame.
constexpr int kMaxFrames = 63;
}  // namespace

void getStackTrace(std::vector<plat::String>& lines) {
  lines.clear();
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  if (n < 2) return;
  char** symbols = backtrace_symbols(frames, n);
  if (!symbols) return;
  for (int i = 1; i < n; i++) lines.push_back(plat::String::format("%2d %s", i, symbols[i]));
  free(symbols);
}

}  // namespace os
