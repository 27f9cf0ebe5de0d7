#include "kqcore/base/rdr/TextWriter.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Utf8.h"

namespace rdr {

void TextWriter::terminate() {
  if (out.nSpace() < 1) out.overrun(1, 1);
  *out.getPtr() = 0;
}

void TextWriter::append(const char* text, int length) {
  int len = length < 0 ? plat::strLen(text) : plat::strNLen(text, length);
  if (len > 0) out.writeBytes(text, len);
  terminate();
}

void TextWriter::appendf(const char* format, ...) {
  int n = plat::strLen(format);
  int r;
  for (;;) {
    int room = out.nSpace();
    if (n >= room) {
      out.overrun(n + 1, 1);
      room = out.nSpace();
    }
    va_list args;
    va_start(args, format);
    r = vsnprintf(reinterpret_cast<char*>(out.getPtr()), size_t(room), format, args);
    va_end(args);
    if (r < 0) {
      // An output that cannot be rendered: give up before the guess overflows.
      if (n >= (1 << 29)) throw plat::Exception("TextWriter::appendf: formatting failed");
      n = n > 0 ? 2 * n : 64;
    } else if (r < room) {
      break;
    } else if (room <= n) {
      // The window does not grow to the text (a buffered stream's stops
      // 16384 bytes past its write pointer): format aside and copy it in.
      std::unique_ptr<char[]> text(new char[size_t(r) + 1]);
      va_start(args, format);
      vsnprintf(text.get(), size_t(r) + 1, format, args);
      va_end(args);
      out.writeBytes(text.get(), r);
      terminate();
      return;
    } else {
      n = r;
    }
  }
  // vsnprintf's NUL stays after the text.
  out.setptr(out.getPtr() + r);
}

void TextWriter::appendRepeat(unsigned codePoint, int count) {
  if (count < 1) return;
  if (codePoint < 128) {
    while (count > 0) {
      if (out.nSpace() < 1) out.overrun(1, count);
      int n = out.nSpace() < count ? out.nSpace() : count;
      std::memset(out.getPtr(), int(codePoint), size_t(n));
      out.setptr(out.getPtr() + n);
      count -= n;
    }
  } else {
    char seq[4];
    char* p = seq;
    plat::utf8Encode(int(codePoint > 0x7FFFFFFF ? 0x7FFFFFFF : codePoint), &p);
    int len = int(p - seq);
    for (int i = 0; i < count; i++) out.writeBytes(seq, len);
  }
  terminate();
}

}  // namespace rdr
