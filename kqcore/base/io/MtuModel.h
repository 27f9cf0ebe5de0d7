// The packet sizes an SCTP association knows to pass and to fail on its
// path, and the size its next path-MTU probe tries: probes halve the
// interval between the two until it is narrower than 51 bytes. `min` is the
// association's MTU. A value object.
#pragma once

#include <cstdint>

namespace io {

class MtuModel {
 public:
  static constexpr int kFineEnough = 51;

  // The parameters' range: min and max as configured, nothing verified.
  MtuModel();
  // The start of an association: the transport's MTU (not positive when
  // unknown) caps the range; without probing only the fallback is tried.
  void start(int transportMtu, bool probing);

  void probeSucceeded(int size);
  // True when the model gave up on the size (the next probe tries another).
  bool probeFailed(int size, bool definite);
  // The next probe narrows an interval worth narrowing.
  bool probeWorthwhile() const;
  int probeSize() const { return nextProbe & ~3; }

  int32_t min = 0;
  int32_t max = 0;
  int32_t nextProbe = 0;
  uint32_t failures = 0;
  bool verified = false;

 private:
  int32_t middle() const;
  void check() const;
};

}  // namespace io
