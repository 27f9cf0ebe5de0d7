// The 6.0 protocol object without media, the base of the real one: the 5.0
// security and framing, the 6.0 writer and the 6.0 client messages
// (PointerEvent with 32-bit coordinates, and message 25, whose reader the
// media side supplies). SetPixelFormat and FramebufferUpdateRequest are
// refused: the picture travels as RTP video.
#pragma once

#include "kqcore/libs/rfb/SProtoV5.h"

namespace rfb {

class SProtoV6NoRtp : public SProtoV5 {
 public:
  static constexpr int kMsgReInit = 25;

  explicit SProtoV6NoRtp(SConnection* conn);

  // The media side supplies these.
  void writeServerInit() override = 0;
  void writeSetColourMapEntries(int first, int count, const ColourMap& cm) override = 0;
  bool readInitData() override = 0;
  virtual bool readReInitData() = 0;

 protected:
  bool processVersionMsg(int type) override;

 private:
  bool readPointerEventV6();
};

}  // namespace rfb
