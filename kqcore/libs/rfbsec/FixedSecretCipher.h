// Suites 0x0202 and 0x0303 with the key exchange replaced by a fixed shared
// secret, for driving a server connection's 5.0 phase past the exchange
// with no viewer program (the tests and the fuzz targets): the viewer's
// side keys its own cipher core with fixedSecret().
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/libs/rfb/SCipher.h"
#include "kqcore/libs/rfbsec/SCipherFactory.h"

namespace rfbsec {

inline plat::MBuf<unsigned char> fixedSecret() {
  plat::MBuf<unsigned char> b(32, true);
  for (int i = 0; i < 32; i++) b[i] = uint8_t(i * 7 + 1);
  return b;
}

class FixedSecretCipher : public rfb::SCipher {
 public:
  using SCipher::SCipher;
  void setCookies(int cl, const unsigned char* c, int sl, const unsigned char* s,
                  const std::vector<rfb::PskEntry>& e,
                  const plat::MBuf<unsigned char>& record) override {
    SCipher::setCookies(cl, c, sl, s, e, record);
    core.setSharedSecret(fixedSecret(), plat::MBuf<unsigned char>(0, true));
    completeKeyExchange();
  }
};

class FixedSecretFactory : public SCipherFactory {
 public:
  explicit FixedSecretFactory(SCipherFactoryMgr* m) : SCipherFactory(m, 0x0202, 0x0303) {}
  std::unique_ptr<rfb::SCipher> create(int suite, rfb::SConnection* conn) override {
    auto c = std::make_unique<FixedSecretCipher>(rfb::CipherSuite(suite), conn);
    c->setVerifier(verifier);
    return c;
  }
  rfb::SecVerifier* verifier = nullptr;
};

}  // namespace rfbsec
