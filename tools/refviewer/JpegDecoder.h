// JPEG (21): one baseline JPEG image per rectangle, with no length before
// it, so the image is found by walking its markers up to end-of-image. One
// decompressor serves the whole connection: an image may leave out the
// tables an earlier one carried.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tools/refviewer/DecoderTable.h"

namespace refviewer {

class JpegDecoder : public Decoder {
 public:
  // Largest image accepted, in bytes of JPEG data.
  static constexpr size_t kMaxImageBytes = 64u << 20;

  JpegDecoder();
  ~JpegDecoder() override;

  void decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) override;
  // One image of r's size from `in`, drawn at r.
  void decodeImage(const Rect& r, rdr::InStream& in, Framebuffer& fb);

  struct State;

 private:
  void readImage(rdr::InStream& in);

  std::unique_ptr<State> s;
  std::vector<uint8_t> data;
  std::vector<uint8_t> pixels;
};

}  // namespace refviewer
