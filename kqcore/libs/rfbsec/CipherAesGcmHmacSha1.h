// RA4ne record protection: AES-GCM-128 at level 1, HMAC-SHA1 integrity
// without encryption at level 2, switched per direction by the core's level.
#pragma once

#include "kqcore/base/crypto/HmacShaDgram.h"
#include "kqcore/base/crypto/HmacShaStream.h"
#include "kqcore/libs/rfbsec/CipherAesGcmBase.h"

namespace rfbsec {

class CipherAesGcmHmacSha1 : public CipherAesGcmBase {
 public:
  CipherAesGcmHmacSha1(rfb::Connection* conn, int side);
  ~CipherAesGcmHmacSha1() override;

  void incomingKeysChanged(const rfb::CipherCore& core) override;
  void outgoingKeysChanged(const rfb::CipherCore& core) override;
  void serialize(rdr::OutStream& os) override;
  void unserialize(rdr::InStream& is, const rfb::CipherCore& core) override;

 private:
  using HmacOut = RecordOutStream<crypto::HmacShaOutStream>;

  crypto::HmacShaInStream& hmacIn();
  HmacOut& hmacOut();
  void keyHmacDgram(const rfb::CipherCore& core, bool incoming);

  std::unique_ptr<crypto::HmacShaInStream> his;
  std::unique_ptr<HmacOut> hos;
  plat::SharedPtr<crypto::HmacShaDgram> hdgram;
  bool hdgramKeyed[2] = {false, false};
};

}  // namespace rfbsec
