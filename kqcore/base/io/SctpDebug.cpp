/*
 * Formats trace lines, indents them by nesting depth and hands them to the debug log source. Both
 * logging entry points end in vlog, which alone changes the depth, so a line stopped by its level
 * or a disabled source leaves it untouched.
 */
#include "kqcore/base/io/SctpDebug.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kqcore/base/io/SctpParams.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {

SctpDebug::SctpDebug() : level_(sctpLoggingParam().getValue()) {}

void SctpDebug::log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(format, args);
  va_end(args);
}

void SctpDebug::logAt(int ownerLevel, int level, const char* format, ...) {
  if (level > ownerLevel) return;
  va_list args;
  va_start(args, format);
  vlog(format, args);
  va_end(args);
}

void SctpDebug::vlog(const char* format, va_list args) {
  plat::LogSrc& src = sctpDebugLog();
  if (!src.enabled(100)) return;
  char text[256];
  vsnprintf(text, sizeof text, format, args);
  int indent = indentation_;
  if (text[0] && text[1] == '>') {
    indentation_ += 3;
  } else if (text[0] == '<') {
    // Lowering the depth before printing aligns a closing line with its opener: after one "=>" the
    // depth is 3, and "<=" prints at 0.
    indentation_ = indentation_ >= 3 ? indentation_ - 3 : 0;
    indent = indentation_;
  }
  char line[256];
  int pad = indent < 255 ? indent : 255;
  memset(line, ' ', size_t(pad));
  // With a pad of 3, up to 252 characters fit before the terminator.
  size_t n = std::min(strlen(text), sizeof line - 1 - size_t(pad));
  memcpy(line + pad, text, n);
  line[size_t(pad) + n] = 0;
  src.debug("[%p] %s", static_cast<void*>(this), line);
}

}  // namespace io
