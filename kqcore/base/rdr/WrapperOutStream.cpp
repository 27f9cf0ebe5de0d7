#include "kqcore/base/rdr/WrapperOutStream.h"

namespace rdr {

WrapperOutStream::WrapperOutStream() : target(&discard) {
  load();
}

// The target's write pointer catches up with what was written through us.
void WrapperOutStream::commit() {
  target->setptr(ptr);
  ptr = end = nullptr;
}

void WrapperOutStream::load() {
  ptr = target->getPtr();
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
