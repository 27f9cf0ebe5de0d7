#include "kqcore/base/rdr/WrapperOutStream.h"

#include <cstring>
#include <vector>

namespace rdr {

WrapperOutStream::WrapperOutStream() : target(&discard) {
  load();
}

// The target's write pointer catches up with what was written through us.
void WrapperOutStream::commit() {
  uint8_t* written = ptr;
  ptr = end = nullptr;
  uint8_t* now = target->getPtr();
  if (now == loaded) {
    target->setptr(written);
    return;
  }
  // The target has sent what it held and started over: our bytes since the
  // take-over are still where they were written, in the target's buffer.
  int n = int(written - loaded);
  if (n <= 0) return;
  if (target->getEnd() - now >= n) {
    std::memmove(now, loaded, size_t(n));
    target->setptr(now + n);
  } else {
    std::vector<uint8_t> copy(loaded, written);
    target->writeBytes(copy.data(), n);
  }
}

void WrapperOutStream::load() {
  ptr = loaded = target->getPtr();
  end = target->getEnd();
}

void WrapperOutStream::setTarget(OutStream* t) {
  commit();
  target = t ? t : &discard;
  load();
}

void WrapperOutStream::writeBytes(const void* data, int len) {
  commit();
  try {
    target->writeBytes(data, len);
  } catch (...) {
    load();
    throw;
  }
  load();
}

void WrapperOutStream::flush() {
  commit();
  try {
    target->flush();
  } catch (...) {
    load();
    throw;
  }
  load();
}

int WrapperOutStream::spaceAvailable() {
  commit();
  load();
  return target->spaceAvailable();
}

bool WrapperOutStream::shutdownWrite() {
  commit();
  bool r;
  try {
    r = target->shutdownWrite();
  } catch (...) {
    load();
    throw;
  }
  load();
  return r;
}

void WrapperOutStream::setThrowErrors(bool throwErrors) {
  commit();
  target->setThrowErrors(throwErrors);
  load();
}

int WrapperOutStream::overrun(int itemSize, int nItems) {
  commit();
  int r;
  try {
    int room = target->nSpace();
    if (int64_t(nItems) * itemSize <= room)
      r = nItems;
    else if (room < itemSize)
      r = target->overrun(itemSize, nItems);
    else
      r = room / itemSize;
  } catch (...) {
    load();
    throw;
  }
  load();
  return r;
}

}  // namespace rdr
