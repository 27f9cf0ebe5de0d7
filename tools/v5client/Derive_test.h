// HKDF written out from HMAC (RFC 5869) for the tests, so that the values
// the client derives are checked against a computation of their own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kqcore/base/crypto/Sha.h"

namespace v5client::derive {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

inline Bytes hmac(int bits, const Bytes& key, const Bytes& data) {
  crypto::HmacSha mac(bits, int(key.size()), key.data());
  mac.update(int(data.size()), data.data());
  Bytes out(size_t(bits / 8));
  mac.final(out.data(), int(out.size()));
  return out;
}

inline Bytes hkdf(int bits, const Bytes& salt, const Bytes& ikm, const Bytes& info, size_t len) {
  Bytes prk = hmac(bits, salt, ikm);
  Bytes out, t;
  for (uint8_t i = 1; out.size() < len; i++) {
    t = hmac(bits, prk, cat({t, info, Bytes{i}}));
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

}  // namespace v5client::derive
