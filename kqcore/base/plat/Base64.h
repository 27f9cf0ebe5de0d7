// Base64 in the standard alphabet (with "=" padding) and the URL alphabet
// (without padding). The decoder reads either alphabet, and a mixture.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace plat {

String base64Encode(int count, const unsigned char* bytes, bool urlAlphabet = false);

// True and *out replaced by the decoded bytes, or false and *out untouched.
bool base64Decode(const char* text, MBuf<unsigned char>* out);

}  // namespace plat
