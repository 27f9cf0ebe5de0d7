// The RFB extension "SFopsSupported": its presence tells a viewer that the
// helper-based file operations exist. It carries nothing.
#pragma once

#include "kqcore/libs/rfb/Extension.h"
#include "libs/fops/ReadReady.h"

namespace fops {

class SFopsSupportedExtension : public rfb::SExtension {
 public:
  const char* getName() override { return "SFopsSupported"; }
  bool processMsg(rdr::InStream& in, rfb::Connection*) override {
    return skipReady(in) == ReadResult::End;
  }
};

}  // namespace fops
