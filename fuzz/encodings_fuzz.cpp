// Text encodings: base64, hex, percent coding, UTF-8 repair and Latin-1.
// Decoders must accept what their encoders write and give the bytes back.
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/PercentCoding.h"
#include "kqcore/base/plat/Utf8.h"

namespace {

// Runs one input through decoders as hostile text, then through encoders whose output must decode
// to the same bytes, which this helper checks for the binary codings. A mismatch aborts; a thrown
// refusal is tolerated where the call is wrapped in refusalIsFine.
void sameBytes(const plat::MBuf<unsigned char>& got, const uint8_t* data, size_t size) {
  // Testing the size first keeps memcmp from getting a null pointer when both sides are empty.
  if (size_t(got.length()) != size || (size && std::memcmp(got.data(), data, size) != 0)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::text(data, size);
  const char* t = text.c_str();
  const char* end = text.data() + text.size();

  plat::MBuf<unsigned char> bytes;
  plat::base64Decode(t, &bytes);
  plat::hexToBin(t, &bytes);
  fuzz::refusalIsFine([&] { plat::hexToBin(t); });
  fuzz::refusalIsFine([&] { plat::percentDecode(t, true); });

  plat::MBuf<unsigned char> back;
  for (bool url : {false, true}) {
    plat::String b64 = plat::base64Encode(int(size), data, url);
    if (!plat::base64Decode(b64.c_str(), &back)) abort();
    sameBytes(back, data, size);
  }
  plat::String hex = plat::binToHex(int(size), data);
  if (!plat::hexToBin(hex.c_str(), &back)) abort();
  sameBytes(back, data, size);
  // An exception is accepted here, but a decoded text that differs still ends the process through
  // abort().
  fuzz::refusalIsFine([&] {
    plat::String decoded = plat::percentDecode(plat::percentEncode(t, true).c_str(), false);
    if (std::strcmp(decoded.c_str(), t) != 0) abort();
  });

  plat::String fixed = plat::fixUtf8(text.data(), end);
  if (!plat::isValidUtf8(fixed.c_str())) abort();
  plat::utf8CharCount(text.data(), end);
  int textLength = int(std::strlen(t));
  // The range starts inside the text and ends before its end: 10 bytes give start 3 and length 5,
  // so it stops at 8. Either edge may split a multi-byte character.
  int start = textLength / 3, length = textLength / 2;
  plat::utf8SnapRange(t, &start, &length);
  fuzz::refusalIsFine([&] { plat::utf8ToLatin1(fixed.c_str()); });
  plat::latin1ToUtf8(t, textLength);
  plat::escapeNonPrintable(t, '\\');
  return 0;
}
