// The SignOnly suite: no key exchange and no record protection; the server
// signs the negotiation (both cookies, the negotiation record and its own
// endpoint) with its RSA key, so the viewer knows whom it talks to over a
// transport that is already secure.
#pragma once

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/libs/rfbsec/SCipherRA4.h"

namespace rfbsec {

class SCipherSignOnly : public rfb::SCipher, public crypto::RsaPrivateKeyReady {
 public:
  SCipherSignOnly(rfb::SConnection* conn, crypto::RsaPrivateKeyGetter* keys,
                  rfb::SecVerifier* verifier);
  ~SCipherSignOnly() override;

  void setCookies(int clientLen, const unsigned char* client, int serverLen,
                  const unsigned char* server, const std::vector<rfb::PskEntry>& entries,
                  const plat::MBuf<unsigned char>& record) override;
  void unserialize(rdr::InStream& is) override;
  void privateKeyReady(crypto::RsaPrivateKey* key) override;

 private:
  crypto::RsaPrivateKeyGetter* keyGetter;
  bool keyRequested = false;
  plat::MBuf<unsigned char> toBeSigned{0, true};
};

// 0x0101 SignOnly.
class SCipherSignOnlyFactory : public SCipherKeyedFactory {
 public:
  SCipherSignOnlyFactory(SCipherFactoryMgr* mgr, crypto::RsaPrivateKeyGetter* keys,
                         rfb::SecVerifier* verifier = nullptr);
  std::unique_ptr<rfb::SCipher> create(int suite, rfb::SConnection* conn) override;
};

}  // namespace rfbsec
