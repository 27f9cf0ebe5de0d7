/*
 * Server side of public key authentication, run as a state machine that reads a peer's message one
 * field at a time. Each state function reads its field, stores it in a member and names the next
 * state; the last one of a message calls finishMsg. A peer may send one query to learn which of
 * its keys are known, then either one signature or a give-up. A signature is checked here against
 * data bound to the session id, and only then does the verifier decide whether the key may log in,
 * answering through verifyComplete.
 */
#include "libs/pubKey/SAuthPubkey.h"

#include <cstring>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "libs/pubKey/PubKeyMessages.h"

namespace pubKey {

namespace {

plat::LogSrc sAuthPubkeyLog("SAuthPubkey");
// Registers the message types during static initialisation; the comma expression only supplies a
// value to store.
[[maybe_unused]] const int sAuthRegistered = (registerPubKeyMessages(), 0);

constexpr int kMsgAuthExchange = 24;
constexpr int kMsgQuery = 1;
constexpr int kMsgSignature = 2;
constexpr int kMsgGiveUp = 3;
// Types written to the peer, numbered separately from those read above: a 1 read is a query, a 1
// written is a key list.
constexpr int kMsgKeyList = 1;
constexpr int kMsgResult = 2;
// Both sides begin the signed data with it and salt the mask with it.
constexpr char kMethodLabel[] = "TvqPubKeyAuth";
static_assert(sizeof kMethodLabel - 1 == 13);
// Compared with the key length in bytes, while the error text quotes the limit in bits: 128 * 8 =
// 1024, so change both together.
constexpr int kMinRsaBytes = 128;
constexpr int kPolicyRsaBits = 1024;

// Indexed directly by algorithm id, so the order must follow the ids; slot 0 belongs to no
// algorithm.
const char* const kAlgorithmNames[] = {"",
                                       "RSA-PSS-SHA256",
                                       "RSA-PKCS1-v1.5-SHA256",
                                       "RSA-PKCS1-v1.5-SHA1",
                                       "ECDSA-P256-SHA256",
                                       "ECDSA-P384-SHA256",
                                       "ECDSA-P521-SHA256"};

bool isRsa(int id) {
  return id >= kRsaPssSha256 && id <= kRsaPkcs1Sha1;
}

}  // namespace

const char* sigAlgorithmName(int id) {
  return id >= kRsaPssSha256 && id <= kEcdsaP521Sha256 ? kAlgorithmNames[id] : "";
}

// Builds label, cookie and user name end to end, then XORs them with an HKDF mask of the same
// length derived from the cookie. With a 16-byte cookie and the user "alice" that is 13 + 16 + 5 =
// 34 bytes. The peer must sign exactly these bytes, so any change here breaks existing signatures.
plat::MBuf<unsigned char> signedAuthData(int cookieLength, const uint8_t* cookie,
                                         const char* user) {
  const int labelLength = int(sizeof kMethodLabel - 1);
  int userLength = int(std::strlen(user));
  int total = labelLength + cookieLength + userLength;
  plat::MBuf<unsigned char> data(total, true);
  std::memcpy(data.data(), kMethodLabel, size_t(labelLength));
  if (cookieLength) std::memcpy(data.data() + labelLength, cookie, size_t(cookieLength));
  std::memcpy(data.data() + labelLength + cookieLength, user, size_t(userLength));
  plat::MBuf<unsigned char> mask =
      crypto::hkdf(256, total, labelLength, kMethodLabel, cookieLength, cookie, 0, nullptr);
  for (int i = 0; i < total; i++) data[i] ^= mask[i];
  return data;
}

SAuthPubkey::SAuthPubkey(kqauth::SConn* conn, PubkeyVerifier* verifier)
    : kqauth::SAuth(kqauth::kAuthPublicKey, conn), verifier(verifier) {
  fsm.stateFn = &SAuthPubkey::readMsgType;
}

SAuthPubkey::~SAuthPubkey() {
  // The verifier still holds this object as its callback, so a pending check has to be cancelled
  // before the object goes away.
  if (outstandingVerify) {
    outstandingVerify = false;
    verifier->cancel(conn);
  }
}

bool SAuthPubkey::processMsg() {
  msgDone = false;
  while (!msgDone) {
    // False means the message is incomplete; stateFn stays as it was, so the next call resumes at
    // the same field.
    if (!fsm.step(this, in)) return false;
  }
  return true;
}

void SAuthPubkey::finishMsg(Fsm::StateFn next) {
  fsm.stateFn = next;
  msgDone = true;
}

bool SAuthPubkey::readMsgType() {
  // After a signature no further message is accepted, not even a give-up.
  if (attemptedSignature) throw plat::ProtocolError("already attempted signature");
  int type = in->readU8();
  switch (type) {
    case kMsgQuery:
      if (queried) throw plat::ProtocolError("already queried");
      fsm.stateFn = &SAuthPubkey::readQueryCount;
      return true;
    case kMsgSignature:
      fsm.stateFn = &SAuthPubkey::readAlgorithm;
      return true;
    case kMsgGiveUp:
      mayRetry = false;
      done = true;
      succeeded = false;
      finishMsg(&SAuthPubkey::readMsgType);
      return true;
    default:
      throw plat::ProtocolError("unexpected message type %d", type);
  }
}

bool SAuthPubkey::readQueryCount() {
  remainingIds = in->readU16();
  idsRead = 0;
  offeredIds.clear();
  // A count of zero must skip readQueryId, which reads an id before it decrements the count.
  fsm.stateFn = remainingIds ? &SAuthPubkey::readQueryId : &SAuthPubkey::readQueryUser;
  return true;
}

bool SAuthPubkey::readQueryId() {
  KeyIdPtr id(new KeyId);
  id->read(*in);
  // Ids past the limit are still read, to keep the stream in step, but dropped. Ids without a kind
  // are dropped too, yet count towards the limit.
  if (id->kind() && idsRead < uint32_t(kMaxQueriedKeyIds)) offeredIds.push_back(id);
  idsRead++;
  if (--remainingIds == 0) fsm.stateFn = &SAuthPubkey::readQueryUser;
  return true;
}

bool SAuthPubkey::readQueryUser() {
  int hasUser = in->readU8();
  plat::String user;
  if (hasUser) user = in->readString8(true);
  if (idsRead > uint32_t(kMaxQueriedKeyIds))
    sAuthPubkeyLog.info("Query named %u key ids; only the first %d are looked at", idsRead,
                        kMaxQueriedKeyIds);
  KeyIdList found = verifier->findKeys(offeredIds, hasUser ? user.c_str() : nullptr, keyCache);
  offeredIds.clear();
  rdr::OutStream* os = conn->startMsg(kMsgAuthExchange);
  os->writeU8(kMsgKeyList);
  // The count and the loop below share the 65535 cap, so the number announced matches the entries
  // written.
  os->writeU16(uint16_t(found.size() > 0xFFFF ? 0xFFFF : found.size()));
  for (size_t i = 0; i < found.size() && i < 0xFFFF; i++) found[i]->write(*os);
  conn->endMsg(true);
  queried = true;
  finishMsg(&SAuthPubkey::readMsgType);
  return true;
}

bool SAuthPubkey::readAlgorithm() {
  int id = in->readU8();
  presented.reset();
  if (id < kRsaPssSha256 || id > kEcdsaP521Sha256)
    throw plat::ProtocolError("key type not advertised");
  algorithm = id;
  // Exactly one of rsa and ec is set from here on; readKey and checkSignature choose their path by
  // it.
  if (isRsa(id))
    presented.rsa.reset(new crypto::RsaPublicKey);
  else
    presented.ec.reset(new crypto::EcKey(id == kEcdsaP256Sha256   ? crypto::P256
                                         : id == kEcdsaP384Sha256 ? crypto::P384
                                                                  : crypto::P521));
  fsm.stateFn = &SAuthPubkey::readKey;
  return true;
}

bool SAuthPubkey::readKey() {
  if (presented.rsa) {
    if (!presented.rsa->read(*in, true)) return false;
    int bits = presented.rsa->bits();
    if (presented.rsa->length() < kMinRsaBytes)
      throw plat::Exception(0,
                            "RSA key size of %d bits does not meet the %d bits required by "
                            "policy for %s",
                            bits, kPolicyRsaBits, sigAlgorithmName(algorithm));
  } else {
    presented.ec->readPublicKey(*in);
  }
  fsm.stateFn = &SAuthPubkey::readUser;
  return true;
}

bool SAuthPubkey::readUser() {
  presented.user = in->readString8(true);
  fsm.stateFn = &SAuthPubkey::checkSignature;
  return true;
}

// Changes no member until the signature has verified, so it can run again from the start when
// input runs short.
bool SAuthPubkey::checkSignature() {
  int cookieLength = 0;
  const uint8_t* cookie = nullptr;
  conn->getSessionId(&cookieLength, &cookie);
  plat::MBuf<unsigned char> data = signedAuthData(cookieLength, cookie, presented.user.c_str());
  try {
    // A signature over no cookie binds nothing to this connection: it could
    // be replayed on another one.
    if (cookieLength <= 0) throw plat::Exception("no session id to sign");
    bool complete;
    switch (algorithm) {
      case kRsaPssSha256:
        complete = presented.rsa->readAndVerifyPss(*in, data.length(), data.data(), 256, false);
        break;
      case kRsaPkcs1Sha256:
        complete = presented.rsa->readAndVerifyPkcs1(*in, data.length(), data.data(), 256);
        break;
      case kRsaPkcs1Sha1:
        complete = presented.rsa->readAndVerifyPkcs1(*in, data.length(), data.data(), 160);
        break;
      default:
        // All three curves use a 256-bit hash, as their names say, whatever the curve size.
        complete = presented.ec->verify(*in, data.length(), data.data(), 256);
    }
    if (!complete) return false;
  } catch (rdr::BlockException&) {
    // Passed on ahead of the general handler, so that it is not logged and reported as an invalid
    // signature.
    throw;
  } catch (plat::Exception& e) {
    sAuthPubkeyLog.error("Failed signature check: %s", e.str());
    throw plat::ProtocolError("Invalid signature");
  }
  if (presented.rsa)
    sAuthPubkeyLog.debug("Verified signature (algorithm: %s, key has %d bits)",
                         sigAlgorithmName(algorithm), presented.rsa->bits());
  else
    sAuthPubkeyLog.debug("Verified signature (algorithm: %s)", sigAlgorithmName(algorithm));
  // Set before verify is called, because verifyComplete asserts it and the verifier might answer
  // from within that call.
  outstandingVerify = true;
  attemptedSignature = true;
  finishMsg(&SAuthPubkey::readMsgType);
  verifier->verify(conn, presented, keyCache, this);
  return true;
}

// There are three outcomes: a session accepts the user, an error sends the result 0 and then
// closes the connection, and neither one is a plain rejection, which ends with done set and a null
// session handed on.
void SAuthPubkey::verifyComplete(std::unique_ptr<kqauth::SSession> session,
                                 const rfb::ConnClose* error) {
  PLAT_ASSERT(outstandingVerify);
  outstandingVerify = false;
  PLAT_ASSERT(!session || !error);
  sAuthPubkeyLog.debug("%s authentication attempt for user \"%s\"",
                       session ? "Accepted" : "Rejected", presented.user.c_str());
  rdr::OutStream* os = conn->startMsg(kMsgAuthExchange);
  os->writeU8(kMsgResult);
  os->writeU8(session ? 1 : 0);
  conn->endMsg(true);
  if (error) {
    conn->authClose(*error);
    return;
  }
  done = true;
  // Must be worked out before the move below empties session.
  succeeded = session != nullptr;
  conn->sessionReady(std::move(session));
}

SAuthPubkeyFactory::SAuthPubkeyFactory(kqauth::SAuthFactoryMgr* mgr, PubkeyVerifier* verifier)
    : kqauth::SAuthFactory(mgr, kqauth::kAuthPublicKey), verifier(verifier) {}

std::unique_ptr<kqauth::SAuth> SAuthPubkeyFactory::create(int, kqauth::SConn* conn, int,
                                                          const uint8_t*) {
  return std::make_unique<SAuthPubkey>(conn, verifier);
}

bool SAuthPubkeyFactory::writeRequestData(int, kqauth::SConn*, rdr::OutStream& out) {
  // The count of ids that follow; it must match the loop's range, which is also the range
  // readAlgorithm accepts.
  out.writeU8(6);
  for (int id = kRsaPssSha256; id <= kEcdsaP521Sha256; id++) out.writeU8(uint8_t(id));
  return true;
}

}  // namespace pubKey
