// The RFB extension "DynamicResolution": of the viewers that enabled it and
// may send input, the first may ask for a new desktop size (u32 width, u32
// height, each 1..32767); every viewer that has it is told whether it may
// (u8 allowed).
#pragma once

#include <vector>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/libs/rfb/Extension.h"

namespace plat {
class BoolParameter;
}

namespace smisc {

class SDynamicResolutionExt : public rfb::SExtension, private plat::ParameterChangedCallback {
 public:
  static constexpr int kMaxSize = 32767;

  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void dynamicResolutionChanged(int width, int height) = 0;
  };

  explicit SDynamicResolutionExt(Callback* callback);
  ~SDynamicResolutionExt() override;

  const char* getName() override { return "DynamicResolution"; }
  bool processMsg(rdr::InStream& is, rfb::Connection* conn) override;
  void setEnabled(rfb::Connection* conn, bool enabled) override;
  // A viewer's permissions changed: control may pass to another viewer.
  void permissionsChanged();

  // `AllowDynamicResolution`.
  static plat::BoolParameter& allowParam();

 private:
  void parameterChanged(plat::ConfigParameter* p, int priority) override;
  void sendAllowed(rfb::Connection* conn);
  void sendAllowedToAll();
  // The first viewer that may send input, or null.
  rfb::Connection* controller() const;

  Callback* callback_;
  std::vector<rfb::Connection*> conns_;
};

}  // namespace smisc
