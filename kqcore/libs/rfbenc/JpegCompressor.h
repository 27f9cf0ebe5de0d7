// Baseline JPEG images of pixel-buffer rectangles, written straight into an
// output stream. The compressor keeps its quality and tables from one image
// to the next, so that later images leave out the tables already sent.
#pragma once

#include <cstddef>
#include <memory>

#include "kqcore/base/plat/Exception.h"

namespace rdr {
class OutStream;
}

namespace rfb {

struct Rect;
class PixelBuffer;

class JpegException : public plat::Exception {
 public:
  // "JPEG error: " and the library's message.
  explicit JpegException(const char* libraryMessage);
};

class JpegCompressor {
 public:
  // What one image may come to: a full 8192 x 8192 frame at quality 100
  // (4:2:0 needs at most 3 bytes a pixel) with its headers. A larger image
  // fails as a library error does.
  static constexpr size_t kMaxImageBytes = size_t(8192) * 8192 * 3 + 65536;

  // majorVersion is the peer's RFB major version: from 4 on no JFIF
  // marker, from 6 on no tables and a quality byte before each image. jrle
  // drops the JFIF marker whatever the version.
  JpegCompressor(int majorVersion, bool jrle);
  ~JpegCompressor();
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;

  // 0 to 100; a new quality makes new tables, which the next image carries.
  void setQuality(int q);
  int quality() const noexcept;
  // Writes r of pb as one image (after the quality byte from version 6
  // on). A library error throws JpegException; the compressor stays usable.
  void compress(const Rect& r, rdr::OutStream* os, PixelBuffer* pb);
  // Lowers (or raises) kMaxImageBytes for this compressor.
  void setImageLimit(size_t bytes) noexcept;
  // What the compressor keeps for output past a stream's window.
  size_t heldBytes() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> s;
};

}  // namespace rfb
