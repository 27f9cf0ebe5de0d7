// Keeps the `Dscp` setting (0 to 63, default 0) applied: every value it takes
// becomes the process-wide traffic-class marking of sockets made afterwards
// (io::setDscpValue). Existing sockets keep theirs. The server makes one at
// start-up.
#pragma once

#include "kqcore/base/plat/ConfigParameter.h"

namespace plat {
class IntParameter;
}

namespace io {

// `Dscp`: the Differentiated Services code point of the system's sockets.
plat::IntParameter& dscpParam();

class DscpSetter : public plat::ParameterChangedCallback {
 public:
  // Registers with `Dscp` and applies its current value at once.
  DscpSetter();
  ~DscpSetter() override;
  DscpSetter(const DscpSetter&) = delete;
  DscpSetter& operator=(const DscpSetter&) = delete;

  // Applies the current value, whatever priority changed.
  void parameterChanged(plat::ConfigParameter* parameter, int priority) override;

 private:
  plat::IntParameter& param_;
};

}  // namespace io
