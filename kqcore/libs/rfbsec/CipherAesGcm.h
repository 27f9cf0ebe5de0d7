// AES-GCM record protection (the RA4 and RA4-PSK suites).
#pragma once

#include "kqcore/libs/rfb/CipherSuites.h"
#include "kqcore/libs/rfbsec/CipherAesGcmBase.h"

namespace rfbsec {

class CipherAesGcm : public CipherAesGcmBase {
 public:
  CipherAesGcm(rfb::CipherSuite suite, rfb::Connection* conn, int side);

  void incomingKeysChanged(const rfb::CipherCore& core) override;
  void outgoingKeysChanged(const rfb::CipherCore& core) override;
  void serialize(rdr::OutStream& os) override;
  void unserialize(rdr::InStream& is, const rfb::CipherCore& core) override;

 private:
  // Keys one direction of the stream only; the datagram gets its own material through keyGcmDgram.
  void keyStream(const rfb::CipherCore& core, bool incoming);

  // Length of the AES key in bytes, set by the suite; it is also the offset of the nonce in the
  // derived material.
  int keyBytes;
};

}  // namespace rfbsec
