/*
 * Runs the server's half of the RA4 key exchange and then hands the agreed keys to the record
 * protection. setCookies starts the exchange, processSecExchange feeds it messages until it
 * finishes, and the secret then goes into the inherited core, which both key-change callbacks pass
 * on to the records. The pre-shared-key variant loads its keys before the exchange starts; the ne
 * variant lets each direction move to level 2 after authentication. The factories tie suite
 * numbers to these classes.
 */
#include "kqcore/libs/rfbsec/SCipherRA4.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfbsec/CipherAesGcm.h"
#include "kqcore/libs/rfbsec/CipherAesGcmHmacSha1.h"

namespace rfbsec {

namespace {

// Compares by the order of the state constants, so a state before kInitialisation or after
// kNormal, such as a closed connection's, must lie outside that range.
bool authenticatedState(const rfb::SConnection* conn) {
  int s = conn->getState();
  return s >= rfb::SConnection::kInitialisation && s <= rfb::SConnection::kNormal;
}

}  // namespace

SCipherRA4::SCipherRA4(rfb::CipherSuite s, rfb::SConnection* c, crypto::RsaPrivateKeyGetter* keys,
                       rfb::SecVerifier* v)
    : SCipherRA4(s, c, keys, v, std::make_unique<CipherAesGcm>(s, c, 1)) {}

SCipherRA4::SCipherRA4(rfb::CipherSuite s, rfb::SConnection* c, crypto::RsaPrivateKeyGetter* keys,
                       rfb::SecVerifier* v, std::unique_ptr<CipherAesGcmBase> r)
    : SCipher(s, c), kex(s, c, keys), records(std::move(r)) {
  setVerifier(v);
}

void SCipherRA4::getPeerPublicKey(int* length, const uint8_t** data) {
  // An empty key is reported as length 0 with a null pointer. The caller gets a pointer, not a
  // buffer of its own.
  const plat::MBuf<unsigned char>& wire = kex.getPeerKeyWire();
  *length = wire.length();
  *data = wire.empty() ? nullptr : wire.data();
}

void SCipherRA4::setCookies(int clientLen, const unsigned char* client, int serverLen,
                            const unsigned char* server, const std::vector<rfb::PskEntry>& entries,
                            const plat::MBuf<unsigned char>& record) {
  // The base class takes the cookies first, because starting the exchange already writes to the
  // peer.
  SCipher::setCookies(clientLen, client, serverLen, server, entries, record);
  kex.start(getWriter());
}

void SCipherRA4::incomingKeysChanged() {
  records->incomingKeysChanged(core);
}

void SCipherRA4::outgoingKeysChanged() {
  records->outgoingKeysChanged(core);
}

bool SCipherRA4::processSecExchange(rdr::InStream& is) {
  // False goes back to the caller before anything is derived, so the core is left untouched.
  if (!kex.process(getWriter(), is)) return false;
  if (kex.finished()) {
    plat::MBuf<unsigned char> secret(0, true);
    kex.buildSharedSecret(secret);
    plat::MBuf<unsigned char> exchange = kex.takeExchangeRecord();
    // The core needs the secret and the exchange record before completeKeyExchange, which builds
    // on them. Both local buffers are cleared as soon as the core has been given them.
    core.setSharedSecret(secret, exchange);
    secret.clear();
    exchange.clear();
    completeKeyExchange();
  }
  return true;
}

void SCipherRA4::serialize(rdr::OutStream& os) {
  SCipher::serialize(os);
  kex.serialize(os);
  records->serialize(os);
}

void SCipherRA4::unserialize(rdr::InStream& is) {
  // Reads the parts in the order serialize wrote them. The records come last because they also
  // need the core.
  SCipher::unserialize(is);
  kex.unserialize(is);
  records->unserialize(is, core);
}

SCipherRA4ne::SCipherRA4ne(rfb::SConnection* c, crypto::RsaPrivateKeyGetter* keys,
                           rfb::SecVerifier* v)
    : SCipherRA4(0x0204, c, keys, v, std::make_unique<CipherAesGcmHmacSha1>(c, 1)) {}

void SCipherRA4ne::authCompleted() {
  // The core is asked to drop to level 2 only in an authenticated state; otherwise this throws.
  PLAT_ASSERT_THROW(authenticatedState(conn));
  core.sendEncryptionChange(2);
}

void SCipherRA4ne::checkIncomingLevel(int level) {
  // Level 1 is accepted in any state, so the viewer may refresh its keys early or return from
  // level 2.
  if (level == 1) return;
  if (level != 2) throw plat::ProtocolError("invalid level");
  if (!authenticatedState(conn)) throw plat::ProtocolError("cannot drop encryption yet");
}

void SCipherRA4Psk::setCookies(int clientLen, const unsigned char* client, int serverLen,
                               const unsigned char* server,
                               const std::vector<rfb::PskEntry>& entries,
                               const plat::MBuf<unsigned char>& record) {
  // Checked before anything of the exchange goes out.
  PskKeys keys =
      CipherRA4::checkPskHint(1, rfb::pskEntriesForCipherSuite(entries, suite), conn->getIoFlags());
  // The keys must be in place before the base call below, since that starts the exchange at once.
  kex.setPsk(keys.peer, keys.my, keys.peerRsaHash);
  SCipherRA4::setCookies(clientLen, client, serverLen, server, entries, record);
}

void SCipherRA4Psk::peerIdEstablished(int, const unsigned char*) {
  kex.checkPeerIdentity();
}

SCipherRA4Factory::SCipherRA4Factory(SCipherFactoryMgr* m, crypto::RsaPrivateKeyGetter* k,
                                     rfb::SecVerifier* v)
    : SCipherKeyedFactory(m, 0x0202, 0x0303, k, v) {
  // The base constructor takes two suites, so the third is registered by hand, with the same check
  // for a null manager.
  if (mgr) mgr->setFactory(0x0b03, this);
}

std::unique_ptr<rfb::SCipher> SCipherRA4Factory::create(int suite, rfb::SConnection* conn) {
  return std::make_unique<SCipherRA4>(rfb::CipherSuite(suite), conn, keys, verifier);
}

SCipherRA4neFactory::SCipherRA4neFactory(SCipherFactoryMgr* m, crypto::RsaPrivateKeyGetter* k,
                                         rfb::SecVerifier* v)
    : SCipherKeyedFactory(m, 0x0204, 0, k, v) {}

// The suite argument is ignored because the cipher fixes 0x0204 itself.
std::unique_ptr<rfb::SCipher> SCipherRA4neFactory::create(int, rfb::SConnection* conn) {
  return std::make_unique<SCipherRA4ne>(conn, keys, verifier);
}

SCipherRA4PskFactory::SCipherRA4PskFactory(SCipherFactoryMgr* m, crypto::RsaPrivateKeyGetter* k,
                                           rfb::SecVerifier* v)
    : SCipherKeyedFactory(m, 0x0602, 0x0703, k, v) {
  if (mgr) mgr->setFactory(0x0f03, this);
}

std::unique_ptr<rfb::SCipher> SCipherRA4PskFactory::create(int suite, rfb::SConnection* conn) {
  return std::make_unique<SCipherRA4Psk>(rfb::CipherSuite(suite), conn, keys, verifier);
}

bool SCipherRA4PskFactory::isAvailable(int suite, const std::vector<rfb::PskEntry>& entries,
                                       rfb::SConnection* conn) {
  // Runs the check that setCookies will repeat and turns its exception into false, so a suite
  // whose hint does not match is passed over during negotiation instead of failing the connection
  // later.
  try {
    CipherRA4::checkPskHint(1, rfb::pskEntriesForCipherSuite(entries, rfb::CipherSuite(suite)),
                            conn->getIoFlags());
    return true;
  } catch (plat::Exception&) {
    return false;
  }
}

}  // namespace rfbsec
