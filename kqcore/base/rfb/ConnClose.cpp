/*
 * Builds the close exception, storing a null message as empty text.
 */
#include "kqcore/base/rfb/ConnClose.h"

namespace rfb {

ConnClose::ConnClose(const char* message, const char* type, uint32_t reason)
    : plat::Exception(message), reason_(reason), message_(message ? message : "") {
  setType(type);
}

}  // namespace rfb
