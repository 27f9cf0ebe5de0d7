// The settings the encoders read, in the group "Global".
#pragma once

#include "kqcore/base/plat/TypedParameters.h"

namespace rfb {

// Read when a JPEG compressor is made.
extern plat::IntParameter jpegQuality;
// Read when a JRLE encoder is made.
extern plat::StringParameter jrleReducedFormat;
// Read at every ZRLE update.
extern plat::BoolParameter miniUpdates;
extern plat::IntParameter miniUpdateSize;
// Read when a ZRLE or ZRLE2 encoder is made.
extern plat::IntParameter zlibLevel;
extern plat::IntParameter zstdLevel;

}  // namespace rfb
