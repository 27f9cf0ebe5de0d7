// The authentication method "PublicKey" (3) of protocols 5.0 and 6.0. The
// viewer may first ask which of its keys (named by KeyId) the server would
// accept and which keys a user advertises; then it signs data bound to the
// connection's session id with one key, and the verifier decides whether the
// key is the user's.
//
// Viewer to server: 1 query (u16 count, the ids, u8 has-user, [U8 user]),
// 2 signature (u8 algorithm, the public key, U8 user, the signature),
// 3 give-up. Server to viewer: 1 key list (u16 count, the ids), 2 result
// (u8 1 accepted, 0 rejected).
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/StateMachine.h"
#include "kqcore/libs/kqauth/SAuth.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "libs/pubKey/KeyId.h"
#include "libs/pubKey/PubkeyVerifier.h"
#include "libs/pubKey/UserKey.h"

namespace pubKey {

// Signature algorithm ids of the signature message.
enum SigAlgorithm : int {
  kRsaPssSha256 = 1,
  kRsaPkcs1Sha256 = 2,
  kRsaPkcs1Sha1 = 3,
  kEcdsaP256Sha256 = 4,
  kEcdsaP384Sha256 = 5,
  kEcdsaP521Sha256 = 6,
};

// "RSA-PSS-SHA256", ... "ECDSA-P521-SHA256"; "" for other ids.
const char* sigAlgorithmName(int id);

// Most key ids of one query that are looked at; the rest are read and
// ignored, so that one viewer cannot have many accounts looked up before it
// has authenticated.
constexpr int kMaxQueriedKeyIds = 64;

// What a key signs: (label || cookie || user) XOR HKDF-SHA-256(salt label,
// key cookie) of the same length; the label is the method's 13-byte text.
plat::MBuf<unsigned char> signedAuthData(int cookieLength, const uint8_t* cookie, const char* user);

class SAuthPubkey : public kqauth::SAuth, private PubkeyVerifierCallback {
 public:
  SAuthPubkey(kqauth::SConn* conn, PubkeyVerifier* verifier);
  ~SAuthPubkey() override;

  bool processMsg() override;
  bool allowRetry() override { return mayRetry; }

 private:
  using Fsm = rdr::StateMachine<SAuthPubkey>;

  void verifyComplete(std::unique_ptr<kqauth::SSession> session,
                      const rfb::ConnClose* error) override;

  bool readMsgType();
  bool readQueryCount();
  bool readQueryId();
  bool readQueryUser();
  bool readAlgorithm();
  bool readKey();
  bool readUser();
  bool checkSignature();
  void finishMsg(Fsm::StateFn next);

  PubkeyVerifier* verifier;
  Fsm fsm;
  bool queried = false;
  bool attemptedSignature = false;
  bool mayRetry = true;
  bool outstandingVerify = false;
  bool msgDone = false;
  uint32_t remainingIds = 0;
  uint32_t idsRead = 0;
  KeyIdList offeredIds;
  int algorithm = -1;
  UserKey presented;
  KeyCache keyCache;
};

class SAuthPubkeyFactory : public kqauth::SAuthFactory {
 public:
  SAuthPubkeyFactory(kqauth::SAuthFactoryMgr* mgr, PubkeyVerifier* verifier);
  std::unique_ptr<kqauth::SAuth> create(int method, kqauth::SConn* conn, int dataLength,
                                        const uint8_t* data) override;
  // u8 6, then the algorithm ids 1 to 6.
  bool writeRequestData(int method, kqauth::SConn* conn, rdr::OutStream& out) override;

 private:
  PubkeyVerifier* verifier;
};

}  // namespace pubKey
