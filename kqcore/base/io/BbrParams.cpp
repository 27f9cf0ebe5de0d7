/*
 * Defines each parameter as a function-local static behind its accessor, so it is constructed on
 * first use whichever source file asks first during static initialisation.
 */
#include "kqcore/base/io/BbrParams.h"

#include "kqcore/base/plat/TypedParameters.h"

namespace io {

plat::IntParameter& quantaInCwndParam() {
  static plat::IntParameter p("_QuantaInCwnd", "", 3, true, nullptr, 0, 100);
  return p;
}

plat::IntParameter& cwndMinRtpropParam() {
  static plat::IntParameter p("_CwndMinRtprop", "", 40000, true, nullptr, 0, 1000000);
  return p;
}

plat::IntParameter& cwndMaxBurstAllowanceParam() {
  static plat::IntParameter p("_CwndMaxBurstAllowance", "", 187500, true, nullptr, 0, 2147483647);
  return p;
}

plat::IntParameter& rtpropFilterLenParam() {
  static plat::IntParameter p("_RtpropFilterLen", "", 11, true, nullptr, 2, 2147483647);
  return p;
}

namespace {

// Taking the four addresses calls each accessor, which constructs the parameters during static
// initialisation instead of at a model's first use.
[[maybe_unused]] plat::IntParameter* const eager[] = {&quantaInCwndParam(), &cwndMinRtpropParam(),
                                                      &cwndMaxBurstAllowanceParam(),
                                                      &rtpropFilterLenParam()};

}  // namespace

}  // namespace io
