/*
 * Keeps the output in one vector that never shrinks, and re-aims the write window at it after each
 * resize, since growth can move the storage.
 */
#include "kqcore/libs/rfbenc/RewindableMemOutStream.h"

#include <algorithm>

namespace rfb {

void RewindableMemOutStream::resize(int64_t capacity) {
  int len = buf_.empty() ? 0 : length();
  if (max_) capacity = std::min<int64_t>(capacity, max_);
  capacity = std::min<int64_t>(capacity, kUnlimited);
  if (capacity > int64_t(buf_.size())) buf_.resize(size_t(capacity));
  ptr = buf_.data() + len;
  // Storage kept from an earlier use can exceed the limit, so the window ends at whichever is
  // smaller.
  end = buf_.data() + (max_ ? std::min<int64_t>(max_, int64_t(buf_.size())) : int64_t(buf_.size()));
}

void RewindableMemOutStream::clear(int maxSize, int room) {
  max_ = maxSize > 0 ? maxSize : 0;
  ptr = end = buf_.data();
  resize(std::max<int64_t>(room, int64_t(buf_.size())));
}

void RewindableMemOutStream::truncate(int len) {
  if (len < 0 || len > length()) return;
  ptr = buf_.data() + len;
}

int RewindableMemOutStream::overrun(int itemSize, int nItems) {
  int64_t len = length();
  if ((max_ && len + itemSize > max_) || len + itemSize > kUnlimited) throw rdr::OutStreamFull();
  // With limit 100, 64 bytes held and 60 written, ten 8-byte items ask for 140, get 100, and 5
  // fit.
  resize(std::max<int64_t>(2 * int64_t(buf_.size()), len + int64_t(itemSize) * nItems));
  int fit = int((end - ptr) / itemSize);
  return fit < nItems ? fit : nItems;
}

}  // namespace rfb
