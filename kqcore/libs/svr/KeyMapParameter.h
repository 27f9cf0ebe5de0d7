// The key map of `RemapKeys`, which the RFB server applies to every key a
// viewer presses (its release follows the press): "0xffe1->0xffe2" maps one
// keysym, "0xffe1<>0xffe2" swaps two, pieces separated by ",". Rebuilt on
// every change of the parameter. Main thread only; log source "KeyRemapper".
#pragma once

#include <cstdint>
#include <map>

#include "kqcore/base/plat/TypedParameters.h"

namespace svr {

class KeyMapParameter : public plat::ParameterChangedCallback {
 public:
  // The process-wide map (and its parameter).
  static KeyMapParameter& instance();

  // The mapped keysym, or the keysym itself.
  uint32_t map(uint32_t keysym) const;
  void parameterChanged(plat::ConfigParameter* p, int priority) override;

  // Rebuilds `out` from a `RemapKeys` text; bad pieces are logged and
  // skipped.
  static void parse(const char* text, std::map<uint32_t, uint32_t>& out);

  plat::StringParameter& param() { return remapKeys_; }

 private:
  KeyMapParameter();

  plat::StringParameter remapKeys_;
  std::map<uint32_t, uint32_t> map_;
};

}  // namespace svr
