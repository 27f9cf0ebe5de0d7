/*
 * Splits fmtp text into a name and value map, and looks up single parameters by parsing the stored
 * text anew on each call.
 */
#include "kqcore/libs/rtp/MediaFormat.h"

#include <cstring>

namespace rtp {

plat::StringMap parseFmtp(const char* fmtp) {
  plat::StringMap params;
  // A private copy, because the loop writes terminators into the text; null is read as empty.
  plat::String text(fmtp ? fmtp : "");
  char* cursor = text.data();
  while (char* piece = plat::strTok(&cursor, ';')) {
    plat::strTrimLeft(piece);
    plat::strTrimRight(piece);
    // The first "=" splits the piece, so "k=v=w" gives the name "k" and the value "v=w".
    char* eq = std::strchr(piece, '=');
    if (!eq) continue;
    *eq = '\0';
    params[plat::String(piece)] = plat::String(eq + 1);
  }
  return params;
}

MediaFormat::MediaFormat(int payloadType, const char* encodingName, int clockRate,
                         const char* encodingParams, const char* fmtp)
    : payloadType(payloadType),
      clockRate(clockRate),
      encodingName(encodingName),
      encodingParams(encodingParams),
      fmtp(fmtp) {}

bool MediaFormat::operator==(const MediaFormat& other) const {
  return payloadType == other.payloadType && encodingName == other.encodingName &&
         clockRate == other.clockRate && encodingParams == other.encodingParams;
}

plat::String MediaFormat::getFmtpParam(const char* name) const {
  plat::StringMap params = parseFmtp(fmtp);
  auto it = params.find(name);
  return it == params.end() ? plat::String() : it->second;
}

}  // namespace rtp
