#include "kqcore/base/crypto/KeySignature.h"

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace crypto {

KeySignature::KeySignature(int len, const void* data) {
  // SHA-1 is acceptable here: the text only helps a person compare keys.
  shaDigest(160, len, data, digest_, true);
  text_ = plat::binToHex(8, digest_.data());
  plat::strInsertEvery(text_, '-', 2);
}

KeySignature rsaKeySignature(const RsaKey& key) {
  rdr::MemOutStream os;
  key.write(os, false);
  return KeySignature(os.length(), os.data());
}

}  // namespace crypto
