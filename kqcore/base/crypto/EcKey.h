// Elliptic-curve keys: X25519 and X448 for key agreement, P-224 to P-521 for
// deterministic ECDSA, with the system's wire forms of public values,
// private scalars and signatures.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace crypto {

enum EcCurve { Curve25519 = 0, Curve448 = 1, P224 = 2, P256 = 3, P384 = 4, P521 = 5 };

class EcKey : plat::NonCopyable {
 public:
  explicit EcKey(int curve);
  ~EcKey();

  void clear();
  int curve() const;
  // Byte size of a coordinate (32, 56, 28, 32, 48 or 66).
  int keyBytes() const;
  void generate();

  // Public value with marker: for X25519/X448 a length byte and the
  // little-endian u-coordinate (`raw` receives these bytes as on the wire);
  // for NIST curves FF FE CD 5A, a length byte and the uncompressed point,
  // which must lie on the curve.
  bool readPublicKey(rdr::InStream& is, plat::MBuf<unsigned char>* raw = nullptr);
  void writePublicKey(rdr::OutStream& os) const;
  // NIST curves only: the uncompressed point alone.
  void writePublicPoint(rdr::OutStream& os) const;
  // u16 length and the scalar big-endian; Q is derived.
  bool readPrivateKey(rdr::InStream& is);
  void writePrivateKey(rdr::OutStream& os) const;

  // `other` (same curve) gets this key's public point and no private part.
  void copyPublicTo(EcKey& other) const;
  // X25519 / X448 of this key's scalar and the peer's point, little-endian.
  // An all-zero result (a low-order peer value) is refused.
  void computeShared(plat::MBuf<unsigned char>& out, const EcKey& peerKey) const;
  // ECDSA (RFC 6979 nonces) over the SHA-2 digest of the data.
  void sign(rdr::OutStream& os, int len, const void* data, int digestBits) const;
  // True when valid; throws otherwise.
  bool verify(rdr::InStream& is, int len, const void* data, int digestBits) const;
  // Curve25519 pair from a 32-byte seed read big-endian.
  void setFromNcwSeed(const plat::MBuf<unsigned char>& seed, bool shift);

  bool equals(const EcKey& other) const;
  // "EC key with curve %s".
  plat::String description() const;

  struct Impl;

 private:
  Impl* impl;
};

}  // namespace crypto
