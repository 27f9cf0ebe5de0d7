/*
 * Checks the fixed-length decryption with one shared 512-bit key: a message of the expected length
 * comes back unchanged, failures in the ciphertext's content give random bytes without an
 * exception, and unusable arguments throw. Each case makes a ciphertext under the key's public
 * part and hands it back to the private key together with the expected length. The modulus has 64
 * bytes, so the longest message is 64 - 11 = 53 bytes.
 */
#include "kqcore/base/crypto/RsaFixedDecrypt.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace crypto {
namespace {

class Done : public RsaPrivateKeyReady {
 public:
  void privateKeyReady(RsaPrivateKey*) override {}
};

RsaPrivateKey& testKey() {
  // Made on the first call and kept for the rest of the program. The size setting outlives this
  // function, so it goes back to 2048 once the key exists.
  static RsaPrivateKey* key = [] {
    setRsaModulusBits(512);
    auto* k = new RsaPrivateKey;
    Done done;
    k->generate(&done, false);
    setRsaModulusBits(2048);
    return k;
  }();
  return *key;
}

// The ciphertext of `msg` under the key's public part (no length field).
std::string encrypt(const std::string& msg) {
  rdr::MemOutStream o;
  testKey().encryptTo(o, int(msg.size()), msg.data());
  return std::string(reinterpret_cast<const char*>(o.data()) + 2, size_t(o.length() - 2));
}

std::string decrypt(const std::string& cipher, int msgLen) {
  plat::MBuf<unsigned char> out;
  decryptFixedLengthPkcs1(testKey(), int(cipher.size()),
                          reinterpret_cast<const unsigned char*>(cipher.data()), msgLen, out);
  EXPECT_TRUE(out.wipe());
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

TEST(RsaFixedDecrypt, RightLengthComesBack) {
  for (int len : {1, 16, 32, 53}) {
    std::string msg(size_t(len), '\0');
    for (int i = 0; i < len; i++) msg[size_t(i)] = char(i * 37 + 1);
    EXPECT_EQ(decrypt(encrypt(msg), len), msg) << len;
  }
}

// Another length, a padding that is no encryption block and a ciphertext
// above the modulus all give random bytes of the expected length, different
// each time.
TEST(RsaFixedDecrypt, FailuresGiveRandomBytes) {
  std::string nonce(16, 'n');
  // The first byte stays zero so that the number is below the 512-bit modulus and the key can take
  // it; the random rest then decrypts to a block without padding.
  std::string noPadding(64, '\0');
  RandomStream rs;
  for (size_t i = 1; i < noPadding.size(); i++) noPadding[i] = char(rs.readU8());
  const std::string cases[] = {encrypt(nonce + "x"), encrypt(nonce.substr(1)), noPadding,
                               std::string(64, '\xFF')};
  for (const std::string& cipher : cases) {
    // Decrypting the same bytes twice shows that the substitute is drawn afresh and not derived
    // from the ciphertext.
    std::string a = decrypt(cipher, 16), b = decrypt(cipher, 16);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, nonce);
  }
}

TEST(RsaFixedDecrypt, BadArgumentsThrow) {
  std::string cipher = encrypt("abc");
  // In turn: 63 ciphertext bytes for a 64-byte modulus, a message one byte above the limit of 53,
  // and an empty message.
  EXPECT_THROW(decrypt(cipher.substr(1), 3), MbedTlsException);
  EXPECT_THROW(decrypt(cipher, 54), MbedTlsException);
  EXPECT_THROW(decrypt(cipher, 0), MbedTlsException);
  plat::MBuf<unsigned char> out;
  RsaPrivateKey empty;
  EXPECT_THROW(decryptFixedLengthPkcs1(
                   empty, 64, reinterpret_cast<const unsigned char*>(cipher.data()), 3, out),
               MbedTlsException);
}

}  // namespace
}  // namespace crypto
