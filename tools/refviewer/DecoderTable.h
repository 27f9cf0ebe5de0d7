// The rectangle decoders by encoding number. A decoder draws one rectangle
// of its encoding into a framebuffer; pseudo-encodings (cursor, desktop size,
// last rectangle) belong to the connection, not to this table.
#pragma once

#include <map>
#include <memory>

#include "tools/refviewer/Framebuffer.h"
#include "tools/refviewer/PixelFormat.h"
#include "tools/refviewer/Rect.h"

namespace rdr {
class InStream;
}

namespace refviewer {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Reads the data of rectangle r (inside fb) in format pf and draws it.
  // Bad data throws ViewerError (Protocol).
  virtual void decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) = 0;
};

class DecoderTable {
 public:
  // Raw, CopyRect, Hextile, TRLE, ZRLE, ZRLE2, JPEG and JRLE.
  DecoderTable();

  // Replaces any decoder of the number; null removes it.
  void set(int encoding, std::unique_ptr<Decoder> decoder);
  // Null when the number has no decoder.
  Decoder* find(int encoding) const;

 private:
  std::map<int, std::unique_ptr<Decoder>> decoders;
};

}  // namespace refviewer
