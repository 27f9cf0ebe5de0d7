// Lets a writer write straight into another stream's window while the owner
// may redirect it. Until a target is set, output is discarded. The target
// may move its window on its own between two calls (a transport that
// flushes from its event loop): what was written here since is then handed
// over again at the target's new write position, and nothing goes twice.
#pragma once

#include "kqcore/base/rdr/NullOutStream.h"

namespace rdr {

class WrapperOutStream : public OutStream {
 public:
  WrapperOutStream();

  // Null means discard.
  void setTarget(OutStream* target);
  OutStream* getTarget() const noexcept { return target; }

  void writeBytes(const void* data, int length) override;
  int length() override { return target->length() + int(ptr - loaded); }
  void flush() override;
  OutStream* bottomStream() override { return target->bottomStream(); }
  int spaceAvailable() override;
  bool shutdownWrite() override;
  void setThrowErrors(bool throwErrors) override;
  int overrun(int itemSize, int nItems) override;

 private:
  void commit();
  void load();

  NullOutStream discard;
  OutStream* target;
  // The target's write position when its window was taken over.
  uint8_t* loaded = nullptr;
};

}  // namespace rdr
