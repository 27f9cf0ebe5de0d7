/*
 * Keeps a smoothed round-trip time and its variation in milliseconds and derives the time-out from
 * them. Samples recompute the time-out, which also ends any doubling by backOff, and the state can
 * be moved to another process.
 */
#include "kqcore/base/io/RtoModel.h"

#include <algorithm>
#include <cmath>

#include "kqcore/base/io/TransferForm.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace io {

void RtoModel::init(int32_t initialMs, int32_t minimumMs, int32_t maximumMs, int32_t kValue) {
  initial = initialMs;
  minimum = minimumMs;
  maximum = maximumMs;
  k = kValue;
  rto = initialMs;
  srtt = rttvar = 0;
  lastSample = 0;
}

void RtoModel::addSample(plat::Time now, int64_t rtt) {
  double r = std::clamp(double(rtt) / 10000.0, 0.0, 2147483647.0);
  if (lastSample == 0) {
    srtt = r;
    rttvar = r / 2;
  } else {
    double elapsed = double(now - lastSample) / 10000.0;
    // A sample that comes sooner than one round trip after the last counts for less: with srtt 100
    // and 50 ms elapsed, w is 0.5 and alpha 0.0625. The first branch also covers srtt 0, which
    // could not be divided by.
    double w = srtt <= elapsed ? 1.0 : std::clamp(elapsed / srtt, 0.01, 0.99);
    double alpha = w * 0.125, beta = w * 0.25;
    // Must precede the srtt update, as it needs the old average.
    rttvar = (1 - beta) * rttvar + beta * std::fabs(srtt - r);
    srtt = (1 - alpha) * srtt + alpha * r;
    // Lifts the variation so that srtt + rttvar reaches a sudden peak: srtt 100, rttvar 10 and a
    // sample of 300 at w = 1 give 125 and 57.5, so rttvar becomes 175.
    if (srtt + rttvar < r) rttvar = r - srtt;
  }
  lastSample = now;
  // Without this, perfectly even samples would leave no margin above srtt.
  if (rttvar == 0) rttvar = 15.0;
  // The minimum is applied last and wins if the two limits conflict.
  rto = std::max(std::min(srtt + k * rttvar, double(maximum)), double(minimum));
}

void RtoModel::backOff() {
  rto = std::min(rto * 2, double(maximum));
}

void RtoModel::writeState(rdr::OutStream& os, plat::Time now) const {
  os.writeU32(uint32_t(initial));
  os.writeU32(uint32_t(minimum));
  os.writeU32(uint32_t(maximum));
  os.writeU32(uint32_t(k));
  writeScaled(os, rto);
  writeScaled(os, srtt);
  writeScaled(os, rttvar);
  writeS64(os, ageOf(lastSample, now));
}

void RtoModel::readState(rdr::InStream& is, plat::Time now) {
  initial = int32_t(is.readU32());
  minimum = int32_t(is.readU32());
  maximum = int32_t(is.readU32());
  k = int32_t(is.readU32());
  rto = readScaled(is);
  srtt = readScaled(is);
  rttvar = readScaled(is);
  lastSample = rebase(readS64(is), now);
}

}  // namespace io
