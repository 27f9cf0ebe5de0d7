// RFB encoding numbers and their names. The pixel encodings are those of
// the encoder library; the pseudo-encodings are the protocol's own.
#pragma once

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/rfbenc/Encoder.h"

namespace rfb {

enum PseudoEncoding : int {
  kPseudoEncodingDesktopSize = -223,
  kPseudoEncodingCursor = -239,
  kPseudoEncodingCursorWithAlphaOld = -311,
  kPseudoEncodingCursorWithAlpha = -314,
};

// "[unknown encoding %d]" for other numbers.
plat::String encodingName(int encoding);
// Compared without case; -1 for other names.
int encodingFromName(const char* name);
bool isLossyEncoding(int encoding);
bool isLosslessEncoding(int encoding);
// Each name followed by "(%d)", joined by " ".
plat::String encodingListText(int count, const int* encodings);

}  // namespace rfb
