// JRLE (22): bands of 16 rows, each cut into runs (u16 width, u8 kind) that
// cover it exactly: kind 0 a JPEG image of the run, kind 1 the run's ZRLE
// tiles after a u32 length, through one zlib stream for the connection.
#pragma once

#include <vector>

#include "tools/refviewer/JpegDecoder.h"
#include "tools/refviewer/ZrleDecoder.h"

namespace refviewer {

class JrleDecoder : public Decoder {
 public:
  static constexpr int kBand = 16;

  void decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) override;

  struct Run {
    Rect rect;
    int kind;
  };
  // The runs of the last rectangle decoded, for tests and the summary.
  const std::vector<Run>& lastRuns() const noexcept { return runs; }

 private:
  std::vector<Run> runs;
  JpegDecoder jpeg;
  ZrleDecoder zrle{true};
};

}  // namespace refviewer
