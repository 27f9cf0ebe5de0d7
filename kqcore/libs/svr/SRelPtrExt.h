// "RelPtr": the viewer sends relative pointer motion (u8 button mask, i16
// dx, i16 dy), which takes the road of a pointer event with the relative
// flag.
#pragma once

#include "kqcore/libs/rfb/Extension.h"

namespace rfbext {

class SRelPtrExt : public rfb::SExtension {
 public:
  static SRelPtrExt& instance();
  const char* getName() override { return "RelPtr"; }
  bool processMsg(rdr::InStream& is, rfb::Connection* conn) override;
};

}  // namespace rfbext
