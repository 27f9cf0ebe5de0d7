// The viewer's side of the public-key method: a private key read from a PEM
// file (RSA, or EC on P-256, P-384 or P-521), optionally with a certificate
// of the same key, through the TLS library's own key and certificate
// parsers; the key's wire form, the identifiers that name it, and
// signatures in the method's wire form. Written apart from the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace v5client {

class PubkeySigner {
 public:
  // Throws std::runtime_error when the file does not hold a usable key, or
  // the certificate is not of that key.
  explicit PubkeySigner(const std::string& keyPath, const std::string& certPath = {});
  ~PubkeySigner();
  PubkeySigner(const PubkeySigner&) = delete;
  PubkeySigner& operator=(const PubkeySigner&) = delete;

  bool isRsa() const noexcept { return rsa_; }
  int keyBits() const noexcept { return bits_; }
  bool hasCertificate() const noexcept { return hasCert_; }
  // RSA: 1 (PSS, SHA-256) by default, 2 or 3 on request; EC: 4, 5 or 6 by
  // the curve.
  int algorithm() const noexcept { return algorithm_; }
  void setAlgorithm(int id);

  // RSA: u32 bits, the modulus, u16 exponent length and the exponent; EC:
  // FF FE CD 5A, u8 length, the uncompressed point.
  const std::vector<uint8_t>& publicKeyWire() const noexcept { return wire_; }
  // SHA-256 of the wire form, and SHA-1 of the subjectPublicKey bits.
  std::vector<uint8_t> sha256KeyHash() const;
  std::vector<uint8_t> spkiSha1() const;
  // The signature message's field for `data`: u16 length and the signature
  // (raw r || s for ECDSA).
  std::vector<uint8_t> sign(const std::vector<uint8_t>& data) const;

  // What the method signs for a user on a connection whose session id is
  // `cookie`.
  static std::vector<uint8_t> signedData(const std::vector<uint8_t>& cookie,
                                         const std::string& user);

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  bool rsa_ = false;
  bool hasCert_ = false;
  int bits_ = 0;
  int algorithm_ = 0;
  std::vector<uint8_t> wire_;
};

}  // namespace v5client
