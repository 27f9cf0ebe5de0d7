// Appends text to an output stream and keeps a zero byte after it in the
// stream's window (not counted as written), so that a memory stream read
// from its start is always a NUL-terminated string.
#pragma once

#include "kqcore/base/plat/TextSink.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rdr {

class TextWriter : public plat::TextSink {
 public:
  explicit TextWriter(OutStream& out) : out(out) {}

  // length < 0: up to the NUL; a positive length is cut at an earlier NUL.
  void append(const char* text, int length = -1) override;
  void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // codePoint written count times (UTF-8 from 128 on); count < 1: nothing.
  void appendRepeat(unsigned codePoint, int count);

  OutStream& stream() const noexcept { return out; }

 private:
  void terminate();

  OutStream& out;
};

}  // namespace rdr
