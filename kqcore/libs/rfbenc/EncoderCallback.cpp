/*
 * Provides the default scratch buffer, which grows on demand and is then reused, and the default
 * split of a region into its own boxes.
 */
#include "kqcore/libs/rfbenc/EncoderCallback.h"

#include <algorithm>
#include <climits>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rfb/Region.h"

namespace rfb {

EncoderCallback::~EncoderCallback() = default;

uint8_t* EncoderCallback::getBuffer(int elementSize, int required, int wanted, int* got) {
  PLAT_ASSERT(elementSize > 0 && required >= 0 && wanted >= 0);
  // The limit caps `wanted` first and `required` is applied after it, so a requirement may exceed
  // the limit: 4097 elements of 4 bytes give 16388. The 64-bit products cannot overflow before the
  // INT_MAX check.
  int64_t bytes = std::min<int64_t>(int64_t(wanted) * elementSize, bufferLimit_);
  bytes = std::max<int64_t>(bytes, int64_t(required) * elementSize);
  if (bytes > INT_MAX) throw plat::Exception("Encoder scratch buffer too large");
  // The old contents need not survive; an empty source only sizes it.
  if (bytes > buffer_.length()) {
    buffer_.clear();
    buffer_.assign(nullptr, 0, int(bytes));
  }
  if (got) *got = buffer_.length() / elementSize;
  return buffer_.data();
}

int EncoderCallback::getRects(const Region& region, const RgnRect** boxes) {
  *boxes = region.boxes();
  return region.isEmpty() ? 0 : int(region.numRects());
}

}  // namespace rfb
