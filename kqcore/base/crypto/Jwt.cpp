/*
 * Cuts a token at its dots and keeps the parts as text; decoding happens only as a validity test
 * whose output is dropped.
 */
#include "kqcore/base/crypto/Jwt.h"

#include <cstring>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Exception.h"

namespace crypto {

void Jwt::parse(const char* token) {
  const char* text = token ? token : "";
  const char* dot1 = strchr(text, '.');
  header_ = plat::strDup(text, dot1 ? int(dot1 - text) : -1);
  // Cleared first, so parsing a shorter token leaves nothing of an earlier one.
  payload_ = plat::String();
  signature_ = plat::String();
  if (!dot1) return;
  const char* p = dot1 + 1;
  const char* dot2 = strchr(p, '.');
  payload_ = plat::strDup(p, dot2 ? int(dot2 - p) : -1);
  if (!dot2) return;
  const char* s = dot2 + 1;
  signature_ = plat::strDup(s, int(strcspn(s, ".\n\r")));
}

bool Jwt::isWellFormed() const {
  // Decoding can fail by returning false or by throwing; both mean malformed.
  try {
    for (const plat::String* part : {&header_, &payload_, &signature_}) {
      if (part->isNull()) return false;
      plat::MBuf<unsigned char> bytes;
      if (!plat::base64Decode(*part, &bytes)) return false;
    }
  } catch (plat::Exception&) {
    return false;
  }
  return true;
}

}  // namespace crypto
