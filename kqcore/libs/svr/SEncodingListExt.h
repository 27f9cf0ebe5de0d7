// Answers a viewer that enables "EncodingList" (below 6.0) with the
// encodings the server supports: u32 count, then that many s32 numbers in
// ascending order. It has no name of its own, so it never announces itself
// nor receives messages.
#pragma once

#include "kqcore/libs/rfb/Extension.h"

namespace rfbext {

class SEncodingListExt : public rfb::SExtension {
 public:
  static SEncodingListExt& instance();

  const char* getName() override { return nullptr; }
  void peerExtensionEnabled(rfb::Connection* conn, const char* name, bool enabled) override;
};

}  // namespace rfbext
