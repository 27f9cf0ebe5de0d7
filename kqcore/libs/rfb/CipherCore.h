// The key management every cipher suite of 5.0 and 6.0 runs on: direction
// secrets and the session id from the key exchange's shared secret, keying
// material per direction and transport, handshake digests that bind the
// negotiation, and cipher-control message 22 (key switches, encryption
// levels, key refreshes and renegotiation with fresh cookies).
#pragma once

#include <cstdint>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/libs/rfb/CipherSuites.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace rfb {

class MsgWriter;

class CipherCoreCallback {
 public:
  // The next bytes written must go out under the new outgoing keys.
  virtual void outgoingKeysChanged() = 0;
  // Throws for a level the owner cannot apply.
  virtual void checkIncomingLevel(int level) = 0;
  virtual MsgWriter* getWriter() = 0;
  virtual void peerIdEstablished(int length, const unsigned char* digest) = 0;
  virtual ~CipherCoreCallback() = default;
};

class CipherCore {
 public:
  static constexpr int kMsgType = 22;
  static constexpr int kCookieLen = 32;
  static constexpr int kSecretLen = 48;
  static constexpr int kDigestLen = 32;
  enum RekeyState : uint8_t { IDLE = 0, SENT_NF1 = 1, SENT_NF2_OR_LF = 2 };

  CipherCore(CipherSuite suite, int side, CipherCoreCallback* callback);
  CipherCore(const CipherCore&) = delete;
  CipherCore& operator=(const CipherCore&) = delete;
  ~CipherCore();

  void setCookies(const plat::MBuf<unsigned char>& own, const plat::MBuf<unsigned char>& peer,
                  const plat::MBuf<unsigned char>& transcript);
  void setSharedSecret(const plat::MBuf<unsigned char>& secret,
                       const plat::MBuf<unsigned char>& extra);
  void deriveKeyingMaterial(plat::MBuf<unsigned char>& out, int length, bool incoming,
                            bool stream) const;
  // A null cookie sends the notification without one.
  void completeKeyExchange(const plat::MBuf<unsigned char>* cookie);
  void initiateRenegotiation();
  // One message 22 body after the type; returns its sub-type.
  int processMsg(rdr::InStream& is);
  // The digest that must follow a key switch by the peer.
  void verifyDigest(rdr::InStream& is, int peerKeyLen, const unsigned char* peerKey);
  void sendEncryptionChange(int level);
  void refreshOutgoingSecret();
  void refreshIncomingSecret();
  void serialize(rdr::OutStream& os) const;
  void unserialize(rdr::InStream& is);

  bool inKeyNegotiation() const noexcept { return rekeyState != IDLE; }
  CipherSuite getSuite() const noexcept { return suite; }
  bool expectsDigest() const noexcept { return expectDigest; }
  bool establishing() const noexcept { return initialCookies; }
  RekeyState getRekeyState() const noexcept { return rekeyState; }
  int getIncomingLevel() const noexcept { return incomingLevel; }
  int getOutgoingLevel() const noexcept { return outgoingLevel; }
  uint32_t getIncomingKeyCount() const noexcept { return incomingKeyCount; }
  uint32_t getOutgoingKeyCount() const noexcept { return outgoingKeyCount; }
  const plat::MBuf<unsigned char>& getSessionId() const noexcept { return sessionId; }

 private:
  // Client cookie first, then the server's; `incoming` uses incomingCookie
  // as this side's cookie.
  plat::MBuf<unsigned char> cookiePair(bool incoming) const;
  plat::MBuf<unsigned char> digest(bool own) const;
  void ratchet(plat::MBuf<unsigned char>& secret, uint32_t& count, bool incoming);
  void newOwnCookie();
  void writeNotification(const plat::MBuf<unsigned char>* cookie, int phase, bool flush);
  void writeDigest(bool flush);

  CipherSuite suite;
  int hashBits;
  int side;
  CipherCoreCallback* callback;
  plat::MBuf<unsigned char> ownCookie{kCookieLen, true};
  plat::MBuf<unsigned char> peerCookie{kCookieLen, true};
  plat::MBuf<unsigned char> incomingCookie{kCookieLen, true};
  bool initialCookies = true;
  bool expectDigest = false;
  RekeyState rekeyState = SENT_NF2_OR_LF;
  plat::MBuf<unsigned char> incomingSecret{kSecretLen, true};
  plat::MBuf<unsigned char> outgoingSecret{kSecretLen, true};
  int incomingLevel = 1;
  int outgoingLevel = 1;
  uint32_t incomingKeyCount = 0;
  uint32_t outgoingKeyCount = 0;
  plat::MBuf<unsigned char> transcript{0, true};
  plat::MBuf<unsigned char> sessionId{kDigestLen, true};
};

}  // namespace rfb
