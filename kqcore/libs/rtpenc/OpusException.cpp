/*
 * Formats a failed libopus call into message text and keeps the numeric code for callers.
 */
#include "kqcore/libs/rtpenc/OpusException.h"

#include <opus/opus.h>

namespace rtp {

OpusException::OpusException(const char* call, int code) : code_(code) {
  appendf("%s: %s (%d)", call, opus_strerror(code), code);
  setType("OpusException");
}

}  // namespace rtp
