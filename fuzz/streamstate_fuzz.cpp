// Saved states of digests and protected streams, as a process hands a
// connection to another: a state that reads must serialize again.
#include <memory>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/crypto/AesEaxStream.h"
#include "kqcore/base/crypto/AesGcmStream.h"
#include "kqcore/base/crypto/HmacShaStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace {

// A stream built from `args` takes the state and writes it out again.
template <typename Stream, typename... Args>
void restore(rdr::InStream& in, rdr::OutStream& out, Args&&... args) {
  // The arguments only make a valid object, whose state unserialize() then replaces. If that
  // throws, serialize() is not reached.
  Stream stream(args...);
  stream.unserialize(in);
  stream.serialize(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the class and the rest is its saved state; 7, as from a first byte of 15,
  // falls to the default case.
  int which = data[0] % 8;
  rdr::MemInStream in(data + 1, int(size - 1));
  // The streams need something beneath them: `none` is an empty source for the reading ones and
  // `sink` takes the writing ones' output, apart from the state written to `out`.
  rdr::MemInStream none(nullptr, 0);
  rdr::MemOutStream out, sink;
  // The bytes not listed are zero; both users of the array take its first 16 only.
  const unsigned char keyBytes[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  plat::MBuf<unsigned char> key(keyBytes, 16);
  fuzz::refusalIsFine([&] {
    switch (which) {
      case 0: {
        crypto::Sha sha(256, false);
        sha.unserialize(in);
        // A digest is not written out again; it has to carry on from the restored state through an
        // update and a final.
        sha.update(3, "abc");
        unsigned char digest[32];
        sha.final(digest, sizeof(digest));
        break;
      }
      case 1: {
        crypto::HmacSha mac(384, 16, keyBytes);
        mac.unserialize(in);
        mac.update(3, "abc");
        // 384 bits make 48 bytes, as 256 make the 32 above.
        unsigned char digest[48];
        mac.final(digest, sizeof(digest));
        break;
      }
      case 2:
        restore<crypto::AesGcmInStream>(in, out, &none, 0);
        break;
      case 3:
        restore<crypto::AesGcmOutStream>(in, out, &sink, 0);
        break;
      case 4:
        restore<crypto::HmacShaInStream>(in, out, &none, 256, 0);
        break;
      case 5:
        restore<crypto::HmacShaOutStream>(in, out, &sink, 256, 0);
        break;
      case 6:
        restore<crypto::AesEaxInStream>(in, out, &none, key);
        break;
      default:
        restore<crypto::AesEaxOutStream>(in, out, &sink, key);
        break;
    }
  });
  return 0;
}
