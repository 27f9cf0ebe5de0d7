// Short text that identifies a key to a person: the first 8 bytes of the
// SHA-1 digest as "xx-xx-xx-xx-xx-xx-xx-xx".
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace crypto {

class RsaKey;

class KeySignature {
 public:
  KeySignature(int len, const void* data);

  // The 20-byte SHA-1 digest of the signed bytes.
  const plat::MBuf<unsigned char>& digest() const { return digest_; }
  const char* text() const { return text_.c_str(); }

 private:
  plat::MBuf<unsigned char> digest_;
  plat::String text_;
};

// Signature of the key's public wire form in the full-width form.
KeySignature rsaKeySignature(const RsaKey& key);

}  // namespace crypto
