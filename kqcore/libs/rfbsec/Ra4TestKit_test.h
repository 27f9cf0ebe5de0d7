// Test helpers for the RA4 suites, written from the primitives (X25519/X448,
// RSA-OAEP, SHA, HKDF) rather than the server's key exchange: RSA keys by
// size, a key store that answers at once or later, a writer that keeps the
// messages the server sends, and the viewer's half of the exchange.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/MsgWriter.h"

namespace rfbsec::ra4test {

using Buf = plat::MBuf<unsigned char>;

std::string str(const Buf& b);
Buf buf(const std::string& s);

// One key per size for the whole test program.
crypto::RsaPrivateKey& rsaKey(int bits);

// The server's key store: answers at once, when told, or after laterMs
// from the event loop (as a store that is still generating).
class KeyStore : public crypto::RsaPrivateKeyGetter, public plat::Timer::Callback {
 public:
  explicit KeyStore(int bits = 2048) : bits(bits), timer(this) {}
  void requestPrivateKey(crypto::RsaPrivateKeyReady* cb) override;
  void cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady* cb) override;
  bool handleTimeout(plat::Timer*) override;
  // Answers the held request.
  void deliver();

  int bits;
  bool immediate = true;
  int laterMs = 0;
  crypto::RsaPrivateKeyReady* waiting = nullptr;
  int requests = 0;
  plat::Timer timer;
};

// Keeps each message's type and body.
class CaptureWriter : public rfb::MsgWriter {
 public:
  CaptureWriter() : MsgWriter(nullptr, nullptr) {}
  rdr::OutStream* startMsg(int type) override;
  void endMsg(bool flush) override;

  struct Msg {
    int type;
    std::string body;
    bool flushed;
  };
  std::vector<Msg> msgs;

 private:
  int type = -1;
  std::unique_ptr<rdr::MemOutStream> body;
};

// The viewer's side of RA4, computed from the primitives.
class Ra4Viewer {
 public:
  Ra4Viewer(int suite, int rsaBits);

  // Message 2: the viewer's EC value and RSA key in compact form.
  std::string keysMsg() const;
  // Reads message 1 (server EC value and RSA key); false on a bad form.
  bool readServerKeys(const std::string& body);
  // Reads message 3 (the server nonce under the viewer's key).
  void readServerNonce(const std::string& body);
  // Message 4: the viewer nonce under the server's key.
  std::string nonceMsg();

  // What both sides must derive: u16 length and ECDH secret, viewer nonce,
  // server nonce (then u16 length and key of viewer and server for PSK).
  Buf sharedSecret(const Buf& viewerPsk = Buf(), const Buf& serverPsk = Buf()) const;
  // Viewer EC value, server EC value, viewer RSA key, server RSA key.
  Buf exchangeRecord() const;
  // The viewer's RSA key in its standard wire form.
  Buf keyWire() const;

  int suite;
  int nonceBytes;
  int hashBits;
  crypto::RsaPrivateKey& rsa;
  crypto::EcKey ec;
  crypto::EcKey serverEc;
  crypto::RsaPublicKey serverRsa;
  std::string viewerEcWire, serverEcWire, serverRsaCompact;
  Buf viewerNonce, serverNonce;
};

// HKDF of the 5.0 key schedule: the session id of a shared secret for the
// two cookies (client first).
Buf sessionIdOf(int hashBits, const Buf& secret, const Buf& clientCookie, const Buf& serverCookie);

}  // namespace rfbsec::ra4test
