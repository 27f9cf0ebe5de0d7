// The feature "DisplayMode": in virtual mode `-geometry WxH` picks the X
// display's initial size, applied through the desktop agent
// ("setDisplayMode") once the agent says it can change display modes. The
// module also answers the control channel's "checkDisplayModes" with whether
// the display modes have settled, and remembers what the agent reported so
// that resolution requests go only to an agent that can follow them.
#pragma once

#include <cstdint>
#include <string>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace io {
class CtrlComms;
}

namespace smisc {

struct DisplayGeometry {
  int32_t width = 0;
  int32_t height = 0;
};

class SFeatureDisplayMode : public score::SFeature {
 public:
  explicit SFeatureDisplayMode(score::SFeatureManager* manager);

  bool processArg(char*** cursor) override;
  void printOptionUsage(FILE* out, bool all) override;
  void addModule(score::SModuleMgr* core) override;

  // "W x H" or "W,H", each a signed 32-bit decimal; false for anything else.
  static bool parseGeometry(const char* text, DisplayGeometry* out);

 private:
  DisplayGeometry geometry_;
};

class SModuleDisplayMode : public score::SModule,
                           private io::MsgIpc::Reader,
                           private plat::ParameterChangedCallback {
 public:
  SModuleDisplayMode(score::SModuleMgr* core, const DisplayGeometry& geometry);
  ~SModuleDisplayMode() override;

  // The agent's last "displayModesSupported" said it can change modes.
  bool agentSupportsModes() const noexcept { return agentSupportsModes_; }

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* from) override;
  // A new `RandR` list is settled once the agent has applied it.
  void parameterChanged(plat::ConfigParameter* p, int priority) override;

  io::MsgIpc* agent_ = nullptr;
  plat::ConfigParameter* randr_ = nullptr;
  std::string randrValue_;
  io::CtrlComms* ctrl_ = nullptr;
  uint8_t settled_ = 1;
  bool agentSupportsModes_ = false;
  DisplayGeometry pending_;
};

}  // namespace smisc
