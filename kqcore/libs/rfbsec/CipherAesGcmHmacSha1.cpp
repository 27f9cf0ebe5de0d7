/*
 * Moves a connection's streams and media datagram between AES-GCM and HMAC-SHA1, each direction on
 * its own. A key change reads the core's level for that direction: level 2 selects the HMAC
 * stream, other levels the AES-GCM one, and both kinds wrap the same plain stream. The datagram
 * serves both directions, so its HMAC form takes over once both have HMAC keys. For a transfer, a
 * kind byte ahead of each stream's state tells unserialize which class to rebuild.
 */
#include "kqcore/libs/rfbsec/CipherAesGcmHmacSha1.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/CipherCore.h"
#include "kqcore/libs/rfb/Connection.h"

namespace rfbsec {

namespace {

// Enough for either kind: HMAC takes 64 key bytes and leaves 16 for its counter, AES-GCM takes 16
// key bytes and then a 12-byte nonce.
constexpr int kStreamMaterial = 80;
constexpr int kGcmKeyBytes = 16;
constexpr int kGcmDgramMaterial = 28;
constexpr int kHmacKeyBytes = 64;
constexpr uint8_t kKindGcm = 1;
constexpr uint8_t kKindHmac = 2;

}  // namespace

CipherAesGcmHmacSha1::CipherAesGcmHmacSha1(rfb::Connection* c, int s) : CipherAesGcmBase(c, s) {}

CipherAesGcmHmacSha1::~CipherAesGcmHmacSha1() {
  if (his) his->setCallback(nullptr);
}

crypto::HmacShaInStream& CipherAesGcmHmacSha1::hmacIn() {
  if (!his) {
    his = std::make_unique<crypto::HmacShaInStream>(plainIn, 160, kInBufSize);
    his->setCallback(this);
  }
  if (conn->getInStream() != his.get()) conn->setInStream(his.get());
  return *his;
}

CipherAesGcmHmacSha1::HmacOut& CipherAesGcmHmacSha1::hmacOut() {
  if (!hos) hos = std::make_unique<HmacOut>(plainOut, 160, kOutBufSize);
  if (conn->getOutStream() != hos.get()) conn->setOutStream(hos.get());
  return *hos;
}

void CipherAesGcmHmacSha1::keyHmacDgram(const rfb::CipherCore& core, bool incoming) {
  if (!plainDgram) return;
  // Kept between calls: the first direction to reach level 2 creates it, the second completes it.
  if (!hdgram)
    hdgram = plat::SharedPtr<crypto::HmacShaDgram>(new crypto::HmacShaDgram(plainDgram, 160));
  plat::MBuf<unsigned char> material;
  core.deriveKeyingMaterial(material, kStreamMaterial, incoming, false);
  keyDirection(*hdgram, hdgramKeyed, incoming, material, kHmacKeyBytes);
  if (hdgramKeyed[0] && hdgramKeyed[1]) {
    installDgram(hdgram);
    // Dropped only now, because until both directions have HMAC keys the AES-GCM datagram is still
    // the one in use.
    adgram = nullptr;
    adgramKeyed[0] = adgramKeyed[1] = false;
  }
}

void CipherAesGcmHmacSha1::incomingKeysChanged(const rfb::CipherCore& core) {
  // Bytes already buffered belong to the old keys, so this check has to come before any new key is
  // applied.
  refusePending(ais.get(), "AES-GCM-tagged");
  refusePending(his.get(), "HMAC-tagged");
  plat::MBuf<unsigned char> material;
  core.deriveKeyingMaterial(material, kStreamMaterial, true, true);
  if (core.getIncomingLevel() == 2) {
    keyWith(hmacIn(), material, kHmacKeyBytes);
    keyHmacDgram(core, true);
  } else {
    crypto::AesGcmInStream& in = gcmIn();
    // The connection must point at the AES-GCM stream before his is destroyed, or it would keep a
    // dangling pointer.
    if (conn->getInStream() != &in) conn->setInStream(&in);
    his.reset();
    keyWith(in, material, kGcmKeyBytes);
    keyGcmDgram(core, true, kGcmKeyBytes, kGcmDgramMaterial);
  }
}

void CipherAesGcmHmacSha1::outgoingKeysChanged(const rfb::CipherCore& core) {
  // Whatever was written so far goes out under the old protection.
  if (hos) hos->finishMessage();
  if (aos) aos->finishMessage();
  plat::MBuf<unsigned char> material;
  core.deriveKeyingMaterial(material, kStreamMaterial, false, true);
  if (core.getOutgoingLevel() == 2) {
    keyWith(hmacOut(), material, kHmacKeyBytes);
    keyHmacDgram(core, false);
  } else {
    GcmOut& out = gcmOut();
    if (conn->getOutStream() != &out) conn->setOutStream(&out);
    hos.reset();
    keyWith(out, material, kGcmKeyBytes);
    keyGcmDgram(core, false, kGcmKeyBytes, kGcmDgramMaterial);
  }
}

void CipherAesGcmHmacSha1::serialize(rdr::OutStream& os) {
  rdr::InStream* in = conn->getInStream();
  rdr::OutStream* out = conn->getOutStream();
  // An AES-GCM stream stays allocated after a switch to level 2, so a non-null pointer does not
  // tell the kind; the connection's current stream does.
  bool inGcm = ais && in == ais.get();
  bool outGcm = aos && out == aos.get();
  PLAT_ASSERT((inGcm || (his && in == his.get())) && (outGcm || (hos && out == hos.get())));
  os.writeU8(inGcm ? kKindGcm : kKindHmac);
  if (inGcm)
    ais->serialize(os);
  else
    his->serialize(os);
  os.writeU8(outGcm ? kKindGcm : kKindHmac);
  if (outGcm)
    aos->serialize(os);
  else
    hos->serialize(os);
}

void CipherAesGcmHmacSha1::unserialize(rdr::InStream& is, const rfb::CipherCore&) {
  // The connection must have its plain streams installed here, since the rebuilt ones wrap
  // whatever it returns.
  plainIn = conn->getInStream();
  plainOut = conn->getOutStream();
  // Built in locals, so that a read that throws leaves the present cipher streams in place.
  std::unique_ptr<crypto::AesGcmInStream> gin;
  std::unique_ptr<crypto::HmacShaInStream> hin;
  std::unique_ptr<GcmOut> gout;
  std::unique_ptr<HmacOut> hout;
  if (is.readU8() == kKindGcm) {
    gin = std::make_unique<crypto::AesGcmInStream>(plainIn, kInBufSize);
    gin->unserialize(is);
  } else {
    hin = std::make_unique<crypto::HmacShaInStream>(plainIn, 160, kInBufSize);
    hin->unserialize(is);
  }
  if (is.readU8() == kKindGcm) {
    gout = std::make_unique<GcmOut>(plainOut, kOutBufSize);
    gout->unserialize(is);
  } else {
    hout = std::make_unique<HmacOut>(plainOut, 160, kOutBufSize);
    hout->unserialize(is);
  }
  ais = std::move(gin);
  his = std::move(hin);
  aos = std::move(gout);
  hos = std::move(hout);
  crypto::TaggedInStream* in = ais ? static_cast<crypto::TaggedInStream*>(ais.get()) : his.get();
  in->setCallback(this);
  conn->setInStream(in);
  conn->setOutStream(aos ? static_cast<rdr::OutStream*>(aos.get()) : hos.get());
}

}  // namespace rfbsec
