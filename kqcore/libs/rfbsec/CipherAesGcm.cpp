/*
 * Keys the AES-GCM streams and datagram path of a connection from its cipher core, and carries the
 * stream state across a serialize and unserialize pair. Each key change derives separate material
 * for the stream and for the datagram, both laid out as the key followed by 12 nonce bytes.
 */
#include "kqcore/libs/rfbsec/CipherAesGcm.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/libs/rfb/CipherCore.h"
#include "kqcore/libs/rfb/Connection.h"

namespace rfbsec {

CipherAesGcm::CipherAesGcm(rfb::CipherSuite suite, rfb::Connection* c, int s)
    : CipherAesGcmBase(c, s), keyBytes(rfb::cipherSuiteGcmKeyBits(suite) / 8) {}

void CipherAesGcm::keyStream(const rfb::CipherCore& core, bool incoming) {
  plat::MBuf<unsigned char> material;
  core.deriveKeyingMaterial(material, keyBytes + 12, incoming, true);
  if (incoming)
    keyWith(gcmIn(), material, keyBytes);
  else
    keyWith(gcmOut(), material, keyBytes);
}

void CipherAesGcm::incomingKeysChanged(const rfb::CipherCore& core) {
  // Checked before any key is touched: buffered data belongs to the old key. On the first keying
  // ais is still null and the check passes.
  refusePending(ais.get(), "AES-GCM-tagged");
  keyStream(core, true);
  keyGcmDgram(core, true, keyBytes, keyBytes + 12);
}

void CipherAesGcm::outgoingKeysChanged(const rfb::CipherCore& core) {
  keyStream(core, false);
  keyGcmDgram(core, false, keyBytes, keyBytes + 12);
}

void CipherAesGcm::serialize(rdr::OutStream& os) {
  // Both directions must have been keyed once, since that is what creates the streams. unserialize
  // reads them back in the same order, incoming first.
  PLAT_ASSERT(ais && aos);
  ais->serialize(os);
  aos->serialize(os);
}

void CipherAesGcm::unserialize(rdr::InStream& is, const rfb::CipherCore& core) {
  plainIn = conn->getInStream();
  plainOut = conn->getOutStream();
  // Restored as locals first, so if reading the state throws, ais, aos and the connection's
  // streams stay as they were.
  auto in = std::make_unique<crypto::AesGcmInStream>(plainIn, kInBufSize);
  auto out = std::make_unique<GcmOut>(plainOut, kOutBufSize);
  in->unserialize(is);
  out->unserialize(is);
  ais = std::move(in);
  aos = std::move(out);
  ais->setCallback(this);
  conn->setInStream(ais.get());
  conn->setOutStream(aos.get());
  // Datagram keys do not travel: both directions start afresh from the core.
  plainDgram = conn->getMediaDgram();
  keyGcmDgram(core, true, keyBytes, keyBytes + 12);
  keyGcmDgram(core, false, keyBytes, keyBytes + 12);
}

}  // namespace rfbsec
