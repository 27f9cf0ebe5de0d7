// A session layer that speaks 6.0 with no security phase and no
// protection, so that a scripted server can start at ClientInit.
#pragma once

#include "tools/refviewer/SessionLayer.h"

namespace refviewer {

class PlainLayerV6 : public SessionLayer {
 public:
  void open(rdr::InStream& plainIn, rdr::OutStream& plainOut) override {
    in_ = &plainIn;
    out_ = &plainOut;
  }
  int versionMajor() const override { return 6; }
  int versionMinor() const override { return 0; }
  rdr::InStream& in() override { return *in_; }
  rdr::OutStream& out() override { return *out_; }
  bool filterMessage(int, rdr::InStream&) override { return false; }
  void messageTaken() override {}

 private:
  rdr::InStream* in_ = nullptr;
  rdr::OutStream* out_ = nullptr;
};

}  // namespace refviewer
