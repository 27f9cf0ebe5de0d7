#include "kqcore/base/plat/TextSink.h"

#include <climits>
#include <cstring>

#include "kqcore/base/plat/String.h"

namespace plat {

void DStringSink::append(const char* text, int len) {
  if (!text) return;
  if (len < 0) len = strLen(text);
  if (len == 0) return;
  // An impossible size ends the process inside reserve.
  out_.reserve(len >= INT_MAX - len_ ? INT_MAX : len_ + len + 1);
  std::memcpy(out_.data() + len_, text, size_t(len));
  len_ += len;
  out_.data()[len_] = '\0';
}

}  // namespace plat
