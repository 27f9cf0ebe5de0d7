/*
 * Runs the server side of the RA2 types as a state machine: key exchange, authentication, an
 * optional re-key, then completion. The key exchange object supplies the protected streams, which
 * replace the connection's plain ones before authentication. At completion the non-encrypting
 * numbers go back to the plain streams. A finished connection can be serialized and its protection
 * rebuilt elsewhere.
 */
#include "kqcore/libs/rfbsec/SSecTypeRA2.h"

#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SecTypes.h"
#include "kqcore/libs/rfbsec/SecBytes.h"

namespace rfbsec {

SSecTypeRA2Base::SSecTypeRA2Base(int number, rfb::SProto* proto, crypto::RsaPrivateKeyGetter* keys,
                                 rfb::SecVerifier* verifier)
    : rfb::SSecType(number, proto),
      kx(number, proto->getSConnection(), keys, verifier),
      currentIn(proto->getSConnection()->getInStream()),
      currentOut(proto->getSConnection()->getOutStream()) {
  sm.stateFn = &SSecTypeRA2Base::keyExchange;
}

SSecTypeRA2Base::~SSecTypeRA2Base() = default;

// Expands the family names to numbers and looks for this one; 13 and 133 match, 5 and 6 do not.
bool SSecTypeRA2Base::rekeysAfterAuth(int number) {
  std::vector<int> list;
  rfb::parseSecTypeList("RA2r,SSOr", list);
  for (int n : list)
    if (n == number) return true;
  return false;
}

void SSecTypeRA2Base::getPeerPublicKey(int* length, const uint8_t** data) {
  kx.getPeerPublicKey(length, data);
}

// Keeps currentIn and currentOut equal to the connection's own streams; the later steps read and
// write through these members.
void SSecTypeRA2Base::installStreams(rdr::InStream* in, rdr::OutStream* out) {
  currentIn = in;
  currentOut = out;
  rfb::SConnection* conn = getConnection();
  conn->setInStream(in);
  conn->setOutStream(out);
}

// Runs as many steps as it can in one call. A step that returns false leaves stateFn alone, so the
// next call enters the same step again.
bool SSecTypeRA2Base::processMsg() {
  while (sm.stateFn)
    if (!sm.step(this, currentIn)) return false;
  return true;
}

bool SSecTypeRA2Base::keyExchange() {
  if (!kx.run()) return false;
  // Saved before installStreams() overwrites the current pair, because complete() needs them to
  // drop the protection.
  plainIn = currentIn;
  plainOut = currentOut;
  installStreams(kx.getProtectedIn(), kx.getProtectedOut());
  return setState(&SSecTypeRA2Base::runAuthentication);
}

// A refused login still goes through the remaining steps, so a re-keying type exchanges its nonces
// before the viewer learns the result.
bool SSecTypeRA2Base::runAuthentication() {
  try {
    if (!authenticate()) return false;
  } catch (rfb::ConnClose& c) {
    // Told only after the re-key and over the streams the connection keeps.
    deferredClose = std::make_unique<rfb::ConnClose>(c);
  }
  return setState(rekeysAfterAuth(number) ? &SSecTypeRA2Base::rekeySend
                                          : &SSecTypeRA2Base::complete);
}

// The nonce travels under the existing keys, since new ones are derived only once the peer's nonce
// is in. Its length is the key size: 16 bytes for 13, 32 for 133.
bool SSecTypeRA2Base::rekeySend() {
  kx.generateNonce();
  currentOut->writeBytes(kx.getLocalNonce().data(), kx.getKeyBytes());
  currentOut->flush();
  return setState(&SSecTypeRA2Base::rekeyReceive);
}

bool SSecTypeRA2Base::rekeyReceive() {
  plat::MBuf<unsigned char> peerNonce(kx.getKeyBytes(), true);
  readInto(*currentIn, peerNonce.data(), peerNonce.length());
  currentIn->setCheckpoint();
  kx.deriveSessionKeys(peerNonce.data());
  return setState(&SSecTypeRA2Base::complete);
}

bool SSecTypeRA2Base::complete() {
  // The streams are switched before the result is reported, so types 6 and 130 send it in plain
  // form. The held-back close is thrown last, for the same reason.
  if (!isEncrypting()) installStreams(plainIn, plainOut);
  sm.stateFn = nullptr;
  securityComplete();
  if (deferredClose) throw rfb::ConnClose(*deferredClose);
  return true;
}

// Valid only after complete() or unserialize() has cleared stateFn. A non-encrypting type writes
// nothing.
void SSecTypeRA2Base::serialize(rdr::OutStream& os) {
  PLAT_ASSERT(inDoneState());
  if (isEncrypting()) kx.serialize(os);
}

// The connection must hold its plain transport streams on entry, because the protected ones are
// rebuilt on top of them. Clearing stateFn skips the handshake, which has already taken place.
void SSecTypeRA2Base::unserialize(rdr::InStream& is) {
  sm.stateFn = nullptr;
  rfb::SConnection* conn = getConnection();
  plainIn = conn->getInStream();
  plainOut = conn->getOutStream();
  currentIn = plainIn;
  currentOut = plainOut;
  if (!isEncrypting()) return;
  kx.unserialize(is, plainIn, plainOut);
  installStreams(kx.getProtectedIn(), kx.getProtectedOut());
}

SSecTypeRA2::SSecTypeRA2(int number, rfb::SProto* proto, kqauth::UserPasswdVerifier* verifier,
                         crypto::RsaPrivateKeyGetter* keys, rfb::SecVerifier* secVerifier)
    : SSecTypeRA2Base(number, proto, keys, secVerifier), userPasswd(number, proto, verifier) {}

bool SSecTypeRA2::authenticate() {
  return userPasswd.processMsg();
}

void SSecTypeRA2::unserialize(rdr::InStream& is) {
  SSecTypeRA2Base::unserialize(is);
  userPasswd.unserialize(is);
}

SSecTypeFactoryRA2Base::SSecTypeFactoryRA2Base(SSecTypeFactoryMgr* mgr,
                                               crypto::RsaPrivateKeyGetter* keys,
                                               rfb::SecVerifier* verifier)
    : SSecTypeFactory(mgr, 0, 0), keys(keys), verifier(verifier) {}

void SSecTypeFactoryRA2Base::registerNumbers(const char* families) {
  if (!mgr) return;
  std::vector<int> list;
  rfb::parseSecTypeList(families, list);
  for (int n : list) mgr->setFactory(n, this);
}

SSecTypeRA2Factory::SSecTypeRA2Factory(SSecTypeFactoryMgr* mgr,
                                       kqauth::UserPasswdVerifier* userPasswd,
                                       crypto::RsaPrivateKeyGetter* keys,
                                       rfb::SecVerifier* verifier)
    : SSecTypeFactoryRA2Base(mgr, keys, verifier), userPasswd(userPasswd) {
  registerFamilies();
}

void SSecTypeRA2Factory::registerFamilies() {
  registerNumbers("RA2,RA2ne");
}

std::unique_ptr<rfb::SSecType> SSecTypeRA2Factory::create(int number, rfb::SProto* proto) {
  return std::make_unique<SSecTypeRA2>(number, proto, userPasswd, keys, verifier);
}

}  // namespace rfbsec
