// Keys named by hash: the SHA-256 key hash over the key's own wire form and
// the SPKI-SHA-1 key identifier of certificates, and the identifier that the
// public-key method exchanges with a viewer (a hash and the user it is for).
#pragma once

#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"

namespace crypto {
class EcKey;
class RsaKey;
}  // namespace crypto
namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace pubKey {

class AuthorizedKey;
struct UserKey;

enum KeyHashKind : int { kKeySha256 = 1, kKeySpkiSha1 = 2 };

constexpr int kSha256HashBytes = 32;
constexpr int kSpkiSha1Bytes = 20;

// SHA-256 of the key's wire form (RSA with the short exponent, EC with its
// marker and the uncompressed point).
plat::MBuf<unsigned char> sha256KeyHash(const crypto::RsaKey& key);
plat::MBuf<unsigned char> sha256KeyHash(const crypto::EcKey& key);
// SHA-1 of the subjectPublicKey bits: the DER RSAPublicKey, or the point.
plat::MBuf<unsigned char> spkiSha1(const crypto::RsaKey& key);
plat::MBuf<unsigned char> spkiSha1(const crypto::EcKey& key);

class KeyId {
 public:
  // Wire form: u8 kind, u8 length 1..64 ("unexpected hash length"), the
  // hash, the user name as U8-length string. Kinds other than 1 and 2 are
  // read (kind() then gives 0) and meant to be dropped.
  void read(rdr::InStream& in);
  // Kind 1 with a SHA-256 hash, else kind 2; the name cut to 255 bytes.
  void write(rdr::OutStream& out) const;

  static KeyId fromUserKey(const UserKey& key, KeyHashKind kind);
  static KeyId fromAuthorizedKey(const AuthorizedKey& entry, const char* user);

  // "<base64 of 12 bytes>..." for SHA-256, "SPKI-SHA-1:<hex of 8 bytes>..."
  // for SPKI-SHA-1, else "".
  plat::String displayText() const;
  // 1, 2, or 0 for an identifier of another kind.
  int kind() const noexcept;

  plat::String user;
  plat::MBuf<unsigned char> sha256{0, true};
  plat::MBuf<unsigned char> spki{0, true};
};

using KeyIdPtr = plat::SharedPtr<KeyId>;
using KeyIdList = std::vector<KeyIdPtr>;

// The SHA-256 id and then the SPKI-SHA-1 id of a key, named by `user` when
// given, else by the key's own user.
void addKeyIds(const UserKey& key, KeyIdList& list, const char* user);

// Same hash bytes, of the kind the authorised key matches by.
bool keyMatches(const AuthorizedKey& entry, const KeyId& id);

}  // namespace pubKey
