// Lets a writer write straight into another stream's window while the owner
// may redirect it. Until a target is set, output is discarded.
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
  int length() override { return target->length() + int(ptr - target->getPtr()); }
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
};

}  // namespace rdr
