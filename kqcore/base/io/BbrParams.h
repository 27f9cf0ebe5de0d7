// The tuning parameters of the BBR congestion model (io::BbrModel), used by
// the SCTP output stream and the video sender. All hidden, statically
// stored and registered in the global group before main runs. Times in the
// model are in 100-ns units.
#pragma once

namespace plat {
class IntParameter;
}

namespace io {

// `_QuantaInCwnd` (0..100, default 3), read at every target-window
// computation.
plat::IntParameter& quantaInCwndParam();
// `_CwndMinRtprop` (0..1000000, default 40000 = 4 ms in 100-ns units),
// compared with the model's minimum round-trip time at every target-window
// computation.
plat::IntParameter& cwndMinRtpropParam();
// `_CwndMaxBurstAllowance` (0..2147483647, default 187500), read at every
// target-window computation.
plat::IntParameter& cwndMaxBurstAllowanceParam();
// `_RtpropFilterLen` (2..2147483647, default 11): seconds of the minimum
// round-trip-time filter, read when a model is created and whenever it
// decides whether to probe.
plat::IntParameter& rtpropFilterLenParam();

}  // namespace io
