#include "kqcore/base/io/DscpSetter.h"

#include "kqcore/base/io/IpInfoMessages.h"
#include "kqcore/base/io/TcpSocket.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {

plat::IntParameter& dscpParam() {
  static int dscpSetterRegistered = registerIoMessages();
  (void)dscpSetterRegistered;
  static plat::IntParameter p("Dscp", plat::LocDesc("io_dscp_param"), 0, false, nullptr, 0, 63);
  return p;
}

namespace {

[[maybe_unused]] plat::IntParameter* const eagerDscp = &dscpParam();

}  // namespace

DscpSetter::DscpSetter() : param_(dscpParam()) {
  param_.addCallback(this);
  setDscpValue(param_.getValue());
}

DscpSetter::~DscpSetter() {
  param_.removeCallback(this);
}

void DscpSetter::parameterChanged(plat::ConfigParameter*, int) {
  setDscpValue(param_.getValue());
}

}  // namespace io
