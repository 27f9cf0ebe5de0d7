/*
 * Writes the trace lines of one object if both the level copied at its construction and the log
 * source's debug switch allow them. The text is formatted into a stack buffer, and one that was
 * cut is trimmed to whole characters before it is logged.
 */
#include "kqcore/libs/rtp/RtpDebugLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Utf8.h"

namespace rtp {

namespace {

plat::LogSrc rtpDebugLog("RtpDebug");

// Creates the parameter during static initialization; the function's static alone would wait for
// the first call.
[[maybe_unused]] plat::IntParameter* const eagerLevel = &RtpDebugLog::levelParam();

// A text cut at `len` bytes may end inside a character: drop that part.
void cutAtCharStart(char* buf, int len) {
  const char* last = buf + len;
  plat::utf8BackToCharStart(&last, buf);
  unsigned lead = static_cast<unsigned char>(*last);
  int need = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  // If the cut leaves only C3 of a two-byte character, `need` is 2 with 1 byte there, so the
  // terminator replaces C3.
  if (last + need > buf + len) buf[last - buf] = '\0';
}

}  // namespace

plat::IntParameter& RtpDebugLog::levelParam() {
  static plat::IntParameter p("_RtpLogging", "", 0, true, nullptr, 0, 2);
  return p;
}

RtpDebugLog::RtpDebugLog() : level_(levelParam().getValue()) {}

void RtpDebugLog::log(int level, const char* format, ...) {
  if (level_ < level || !rtpDebugLog.enabled(plat::LogSrc::kDebug)) return;
  char buf[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  // vsnprintf returns the length of the uncut text, so 256 or more means that it was cut.
  if (n >= int(sizeof(buf))) cutAtCharStart(buf, sizeof(buf) - 1);
  rtpDebugLog.debug("[%p] %s", static_cast<const void*>(this), buf);
}

}  // namespace rtp
