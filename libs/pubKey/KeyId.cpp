/*
 * Hashes public keys in two ways and carries such a hash, with a user name, to and from the wire.
 * There is no separate kind field: whichever of the two hash buffers is filled decides the kind,
 * with SHA-256 taking precedence when an identifier is written, shown or asked for its kind.
 * Matching goes the other way and lets the authorised key's entry choose which hash is compared.
 */
#include "libs/pubKey/KeyId.h"

#include <cstring>

#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "libs/pubKey/AuthorizedKey.h"
#include "libs/pubKey/UserKey.h"

namespace pubKey {

namespace {

constexpr int kMaxHashLength = 64;

plat::MBuf<unsigned char> digest(int bits, rdr::MemOutStream& bytes) {
  plat::MBuf<unsigned char> out(0, true);
  crypto::shaDigest(bits, bytes.length(), bytes.data(), out, bits == 160);
  return out;
}

// An empty first buffer matches nothing, so two missing hashes do not count as equal.
bool sameBytes(const plat::MBuf<unsigned char>& a, const plat::MBuf<unsigned char>& b) {
  return !a.empty() && a.length() == b.length() &&
         std::memcmp(a.data(), b.data(), size_t(a.length())) == 0;
}

}  // namespace

plat::MBuf<unsigned char> sha256KeyHash(const crypto::RsaKey& key) {
  rdr::MemOutStream wire;
  key.write(wire, true);
  return digest(256, wire);
}

plat::MBuf<unsigned char> sha256KeyHash(const crypto::EcKey& key) {
  rdr::MemOutStream wire;
  key.writePublicKey(wire);
  return digest(256, wire);
}

plat::MBuf<unsigned char> spkiSha1(const crypto::RsaKey& key) {
  plat::MBuf<unsigned char> der = key.toDer();
  plat::MBuf<unsigned char> out(0, true);
  crypto::shaDigest(160, der.length(), der.data(), out, true);
  return out;
}

plat::MBuf<unsigned char> spkiSha1(const crypto::EcKey& key) {
  rdr::MemOutStream point;
  key.writePublicPoint(point);
  return digest(160, point);
}

void KeyId::read(rdr::InStream& in) {
  int kind = in.readU8();
  int length = in.readU8();
  // Must come before the read, because the hash goes into a fixed array of 64 bytes.
  if (length < 1 || length > kMaxHashLength) throw plat::ProtocolError("unexpected hash length");
  unsigned char hash[kMaxHashLength];
  // Copied before the name is read: a refill for it may move the stream's
  // bytes away from under the pointer.
  const uint8_t* p = in.readBytes(hash, length);
  // When the stream filled the local array itself, p already points at it and there is nothing to
  // copy.
  if (p != hash) std::memcpy(hash, p, size_t(length));
  plat::String name = in.readString8(true);
  // The members change only after the whole identifier has been read, so a throw leaves the old
  // value. Both hashes are emptied first, or a reused object could keep one of the other kind.
  sha256.assign(nullptr, 0);
  spki.assign(nullptr, 0);
  if (kind == kKeySha256)
    sha256.assign(hash, length);
  else if (kind == kKeySpkiSha1)
    spki.assign(hash, length);
  user = std::move(name);
}

void KeyId::write(rdr::OutStream& out) const {
  const plat::MBuf<unsigned char>& hash = sha256.empty() ? spki : sha256;
  out.writeU8(sha256.empty() ? kKeySpkiSha1 : kKeySha256);
  out.writeU8(uint8_t(hash.length()));
  out.writeBytes(hash.data(), hash.length());
  const char* name = user.c_str();
  size_t len = std::strlen(name);
  // The length is sent as one byte, so a name of 300 bytes goes out as its first 255.
  if (len > 255) len = 255;
  out.writeU8(uint8_t(len));
  out.writeBytes(name, int(len));
}

// A key with neither an RSA nor an EC part gives an identifier that has only a user, and its
// kind() is 0.
KeyId KeyId::fromUserKey(const UserKey& key, KeyHashKind kind) {
  KeyId id;
  id.user = key.user;
  plat::MBuf<unsigned char>& slot = kind == kKeySha256 ? id.sha256 : id.spki;
  if (key.rsa)
    slot = kind == kKeySha256 ? sha256KeyHash(*key.rsa) : spkiSha1(*key.rsa);
  else if (key.ec)
    slot = kind == kKeySha256 ? sha256KeyHash(*key.ec) : spkiSha1(*key.ec);
  return id;
}

KeyId KeyId::fromAuthorizedKey(const AuthorizedKey& entry, const char* user) {
  KeyId id;
  id.user = plat::String(user);
  if (!entry.sha256.empty())
    id.sha256 = entry.sha256;
  else
    id.spki = entry.spki;
  return id;
}

plat::String KeyId::displayText() const {
  if (!sha256.empty()) {
    // An identifier read from a viewer may hold as little as one byte, hence the limit by actual
    // length.
    int n = sha256.length() < 12 ? sha256.length() : 12;
    return plat::String::format("%s...", plat::base64Encode(n, sha256.data()).c_str());
  }
  if (!spki.empty()) {
    int n = spki.length() < 8 ? spki.length() : 8;
    return plat::String::format("SPKI-SHA-1:%s...", plat::binToHex(n, spki.data()).c_str());
  }
  return plat::String("");
}

int KeyId::kind() const noexcept {
  if (!sha256.empty()) return kKeySha256;
  if (!spki.empty()) return kKeySpkiSha1;
  return 0;
}

void addKeyIds(const UserKey& key, KeyIdList& list, const char* user) {
  // Each kind gets an object of its own, so setting the name here does not touch the key's user.
  for (KeyHashKind kind : {kKeySha256, kKeySpkiSha1}) {
    KeyIdPtr id(new KeyId(KeyId::fromUserKey(key, kind)));
    if (user) id->user = plat::String(user);
    list.push_back(id);
  }
}

// A SHA-256 entry does not fall back to its other hash: an SPKI identifier of the very same key
// has an empty sha256 and is refused.
bool keyMatches(const AuthorizedKey& entry, const KeyId& id) {
  if (!entry.sha256.empty()) return sameBytes(entry.sha256, id.sha256);
  return sameBytes(entry.spki, id.spki);
}

}  // namespace pubKey
