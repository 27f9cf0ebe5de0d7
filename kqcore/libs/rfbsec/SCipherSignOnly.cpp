/*
 * Proves the server's identity by signing the handshake, in two steps that may lie apart in time.
 * setCookies gathers the bytes to sign and asks the key getter for the private key;
 * privateKeyReady then signs them, sends the public key and signature as message 23 and completes
 * the key exchange. Between the two, toBeSigned holds the pending bytes and keyRequested marks the
 * outstanding request. The destructor and unserialize go by that flag to cancel a request that
 * still names this object as its receiver.
 */
#include "kqcore/libs/rfbsec/SCipherSignOnly.h"

#include <cstring>

#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfbsec {

SCipherSignOnly::SCipherSignOnly(rfb::SConnection* c, crypto::RsaPrivateKeyGetter* keys,
                                 rfb::SecVerifier* v)
    : SCipher(0x0101, c), keyGetter(keys) {
  setVerifier(v);
}

SCipherSignOnly::~SCipherSignOnly() {
  if (keyGetter && keyRequested) keyGetter->cancelPrivateKeyRequest(this);
}

void SCipherSignOnly::setCookies(int clientLen, const unsigned char* client, int serverLen,
                                 const unsigned char* server,
                                 const std::vector<rfb::PskEntry>& entries,
                                 const plat::MBuf<unsigned char>& record) {
  SCipher::setCookies(clientLen, client, serverLen, server, entries, record);
  const char* endpoint = conn->getIo() ? conn->getIo()->myEndpoint() : nullptr;
  if (!endpoint) endpoint = "";
  rdr::MemOutStream s;
  s.setWipe(true);
  s.writeBytes(client, clientLen);
  s.writeBytes(server, serverLen);
  if (record.length()) s.writeBytes(record.data(), record.length());
  uint32_t len = uint32_t(std::strlen(endpoint));
  s.writeU32(len);
  s.writeBytes(endpoint, int(len));
  toBeSigned.assign(s.data(), s.length());
  if (!keyGetter) throw plat::Exception("no server key for SignOnly");
  // Set before the request, because a getter that already has the key could call privateKeyReady
  // from inside it; setting the flag afterwards would undo the clearing done there.
  keyRequested = true;
  keyGetter->requestPrivateKey(this);
}

void SCipherSignOnly::privateKeyReady(crypto::RsaPrivateKey* key) {
  keyRequested = false;
  try {
    rdr::MemOutStream body;
    body.setWipe(true);
    key->write(body, true);
    // The server key becomes part of the digests' transcript.
    plat::MBuf<unsigned char> publicKey(body.data(), body.length(), true);
    core.setSharedSecret(plat::MBuf<unsigned char>(0, true), publicKey);
    // The signature goes into the stream that already holds the public key, so message 23 carries
    // both.
    key->signPss(body, toBeSigned.length(), toBeSigned.data(), 256);
    toBeSigned.clear();
    rfb::MsgWriter* w = getWriter();
    rdr::OutStream* os = w->startMsg(23);
    os->writeBytes(body.data(), body.length());
    w->endMsg(true);
    keyGetter = nullptr;
    completeKeyExchange();
  } catch (plat::Exception& e) {
    keyGetter = nullptr;
    // The exception travels further up only when handleError returns true.
    if (conn->handleError(e)) throw;
  }
}

void SCipherSignOnly::unserialize(rdr::InStream& is) {
  SCipher::unserialize(is);
  if (keyGetter && keyRequested) keyGetter->cancelPrivateKeyRequest(this);
  keyRequested = false;
  keyGetter = nullptr;
}

SCipherSignOnlyFactory::SCipherSignOnlyFactory(SCipherFactoryMgr* m, crypto::RsaPrivateKeyGetter* k,
                                               rfb::SecVerifier* v)
    : SCipherKeyedFactory(m, 0x0101, 0, k, v) {}

std::unique_ptr<rfb::SCipher> SCipherSignOnlyFactory::create(int, rfb::SConnection* conn) {
  return std::make_unique<SCipherSignOnly>(conn, keys, verifier);
}

}  // namespace rfbsec
