/*
 * Wraps a connection's plain streams and datagram path in AES-GCM ones as keys arrive. The stream
 * wrappers are created on first keying and then re-keyed in place, while the datagram is handed to
 * the connection only when both directions have keys.
 */
#include "kqcore/libs/rfbsec/CipherAesGcmBase.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rfb/CipherCore.h"
#include "kqcore/libs/rfb/Connection.h"

namespace rfbsec {

CipherAesGcmBase::CipherAesGcmBase(rfb::Connection* c, int s)
    : side(uint32_t(s)),
      conn(c),
      plainIn(c->getInStream()),
      plainOut(c->getOutStream()),
      plainDgram(c->getMediaDgram()) {}

CipherAesGcmBase::~CipherAesGcmBase() {
  // Detaches the callback so that the stream cannot call into this object while it is being
  // destroyed.
  if (ais) ais->setCallback(nullptr);
}

void CipherAesGcmBase::verdictReady(crypto::TaggedInStream*) {
  conn->suspendMsgs(false);
}

void CipherAesGcmBase::refusePending(const crypto::TaggedInStream* s, const char* what) {
  if (s && s->hasPendingData()) throw plat::ProtocolError("%s data remaining", what);
}

crypto::AesGcmInStream& CipherAesGcmBase::gcmIn() {
  if (!ais) {
    ais = std::make_unique<crypto::AesGcmInStream>(plainIn, kInBufSize);
    ais->setCallback(this);
    conn->setInStream(ais.get());
  }
  return *ais;
}

CipherAesGcmBase::GcmOut& CipherAesGcmBase::gcmOut() {
  if (aos) {
    aos->finishMessage();
  } else {
    aos = std::make_unique<GcmOut>(plainOut, kOutBufSize);
    conn->setOutStream(aos.get());
  }
  return *aos;
}

void CipherAesGcmBase::keyGcmDgram(const rfb::CipherCore& core, bool incoming, int keyBytes,
                                   int length) {
  // A connection without a datagram path has nothing to key.
  if (!plainDgram) return;
  if (!adgram) adgram = plat::SharedPtr<crypto::AesGcmDgram>(new crypto::AesGcmDgram(plainDgram));
  plat::MBuf<unsigned char> material;
  core.deriveKeyingMaterial(material, length, incoming, false);
  // keyDirection returns true only on the call that completes the pair, so the datagram is
  // installed once and later re-keys just change its keys.
  if (keyDirection(*adgram, adgramKeyed, incoming, material, keyBytes)) installDgram(adgram);
}

void CipherAesGcmBase::installDgram(const plat::SharedPtr<io::Dgram>& d) {
  // The path is set before the connection is told that it is available.
  conn->setMediaDgram(d);
  conn->dgramAvailable();
}

}  // namespace rfbsec
