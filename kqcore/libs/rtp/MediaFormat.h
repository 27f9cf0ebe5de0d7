// One RTP payload format as SDP describes it, and the fmtp parameter text.
#pragma once

#include "kqcore/base/plat/String.h"

namespace rtp {

// The parameters of an fmtp text: "name=value" pieces separated by ";",
// each trimmed of blanks at both ends; pieces without "=" are skipped and a
// later piece replaces an earlier one of the same name. Byte-wise order.
plat::StringMap parseFmtp(const char* fmtp);

struct MediaFormat {
  MediaFormat(int payloadType, const char* encodingName, int clockRate, const char* encodingParams,
              const char* fmtp);

  // Payload type, encoding name, clock rate and encoding parameters; the
  // fmtp text does not take part.
  bool operator==(const MediaFormat& other) const;
  // The value of one fmtp parameter, or null.
  plat::String getFmtpParam(const char* name) const;

  int payloadType;
  // -1 while no rtpmap gave one.
  int clockRate;
  // Null while no rtpmap gave one.
  plat::String encodingName;
  // The channel count of audio formats; null when there is none.
  plat::String encodingParams;
  plat::String fmtp;
};

}  // namespace rtp
