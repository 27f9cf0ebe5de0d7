// The writer of 4.1 and later: every message, and every rectangle of an
// update, is a V4-framed message of its own.
#pragma once

#include "kqcore/base/rdr/OutStreamV4.h"
#include "kqcore/libs/rfb/SMsgWriter.h"

namespace rfb {

class SMsgWriterV4 : public SMsgWriter {
 public:
  static constexpr int kMaxSdpLength = 10240;
  static constexpr int kMsgMediaRenegotiation = 25;

  SMsgWriterV4(SConnection* conn, rdr::OutStream* os);

  rdr::OutStream* startMsg(int type) override;
  void endMsg(bool flush) override;
  rdr::OutStream* startRect(const Rect& r, int encoding, bool translate) override;
  void endRect(bool flush) override;
  void writeFramebufferUpdateStart() override;
  void writeFramebufferUpdateEnd() override;
  void outStreamChanged() override;

  // Protocol 6.0: ServerInit with the SDP answer, and media renegotiation.
  void writeServerInitSdp(uint8_t flag, const char* sdp);
  void writeMediaMsg(uint8_t kind, uint8_t flag, const char* sdp);

 protected:
  rdr::OutStreamV4 os4;
};

}  // namespace rfb
