// TRLE, ZRLE (with and without a size limit per update, for a 4.x viewer
// or, deflated in small blocks, a 6.0 one) and ZRLE2 driven with any pixel
// format, rectangle and content: a format the tile coders
// cannot write must be refused with an ordinary error, and everything they
// write must decode in the reference viewer (for the formats it takes) to
// the source pixels, update after update on one stream. The encoders live
// from input to input, as a writer's do, and each input starts with their
// reset, which must give a stream that a fresh decoder follows.
//
// Input: the 16-byte pixel format, a byte choosing the encoder (% 6; ZRLE
// for 6.0 when the sixes are odd), the frame's width and height (a byte each), then per update four
// bytes of rectangle and the rest as pixel bytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"
#include "kqcore/libs/rfbenc/RewindableMemOutStream.h"
#include "kqcore/libs/rfbenc/TRLEEncoder.h"
#include "kqcore/libs/rfbenc/ViewerFormat_test.h"
#include "kqcore/libs/rfbenc/ZRLE2Encoder.h"
#include "kqcore/libs/rfbenc/ZRLEEncoder.h"
#include "tools/refviewer/TrleDecoder.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/Zrle2Decoder.h"
#include "tools/refviewer/ZrleDecoder.h"

namespace {

// Every rectangle into one stream; where each one's data lies.
class Writer : public rfb::EncoderCallback {
 public:
  struct Rec {
    rfb::Rect r;
    int start, end;
  };
  rdr::OutStream* startRect(const rfb::Rect& r, int, bool) override {
    recs.push_back({r, out.length(), -1});
    return &out;
  }
  void endRect(bool) override { recs.back().end = out.length(); }
  int outputLength() override { return out.length(); }
  int majorVersion() override { return major; }
  rfb::RewindableMemOutStream out;
  int major = 4;
  std::vector<Rec> recs;
};

// Made once: a new zstd or deflate state per input would cost more than
// the input's coding.
rfb::Encoder& encoderFor(Writer* writer, int kind, bool prefix, bool v6) {
  static std::unique_ptr<rfb::Encoder> encoders[3][2][2];
  std::unique_ptr<rfb::Encoder>& e = encoders[kind][prefix][v6];
  if (!e && kind == 0) e = std::make_unique<rfb::TRLEEncoder>(writer, rfb::kEncodingTRLE);
  if (!e && kind == 1) e = std::make_unique<rfb::ZRLEEncoder>(writer, rfb::kEncodingZRLE, prefix);
  if (!e) e = std::make_unique<rfb::ZRLE2Encoder>(writer, rfb::kEncodingZRLE2, prefix);
  return *e;
}

// The harness's own loops over pixels carry no coverage: it would only
// slow the search.
#ifdef __clang__
#define HARNESS_ONLY __attribute__((no_sanitize("coverage")))
#else
#define HARNESS_ONLY
#endif

// n bytes of src repeated from its start.
HARNESS_ONLY void fillRepeated(uint8_t* out, int64_t n, const uint8_t* src, size_t length) {
  for (int64_t done = 0; done < n; done += int64_t(length))
    std::memcpy(out + done, src, size_t(std::min<int64_t>(int64_t(length), n - done)));
}

// The viewer's picture holds the source pixels everywhere in `written`.
HARNESS_ONLY bool sameInside(const rfb::Region& written, const rfb::ManagedPixelBuffer& pb,
                             const refviewer::PixelFormat& vpf, const refviewer::Framebuffer& fb) {
  const rfb::RgnRect* boxes = written.boxes();
  for (int64_t b = 0; !written.isEmpty() && b < written.numRects(); b++) {
    rfb::Rect box(boxes[b]);
    for (int yy = box.tl.y; yy < box.br.y; yy++)
      for (int xx = box.tl.x; xx < box.br.x; xx++) {
        const uint8_t* p = pb.data() + (size_t(yy) * pb.getStride() + xx) * pb.bytesPerPixel();
        if (fb.at(xx, yy) != vpf.toArgb(vpf.pixelFromBytes(p))) return false;
      }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 19) return 0;
  rfb::PixelFormat pf;
  rdr::MemInStream head(data, 16);
  pf.read(head);
  if (!pf.isValid()) return 0;
  const int choice = data[16] % 6;
  const bool oddSixes = (data[16] / 6) % 2;
  const int w = 1 + data[17] % 160, h = 1 + data[18] % 160;
  data += 19;
  size -= 19;

  const bool prefix = choice & 1;
  const int kind = choice / 2;  // TRLE, ZRLE, ZRLE2
  const bool v6 = kind == 1 && oddSixes;
  rfb::miniUpdates.setParam(kind == 1 && size > 0 && (data[0] & 1), 100);
  rfb::miniUpdateSize.setParam(size > 1 ? 64 + data[1] * 40 : 16384, 100);

  rfb::ManagedPixelBuffer pb(pf, rfb::Rect(0, 0, w, h));
  static Writer writer;
  writer.out.clear();
  writer.recs.clear();
  writer.major = v6 ? 6 : 4;
  rfb::Encoder* enc = &encoderFor(&writer, kind, prefix, v6);
  enc->reset();
  std::unique_ptr<refviewer::Decoder> dec;
  if (kind == 0)
    dec = std::make_unique<refviewer::TrleDecoder>();
  else if (kind == 1)
    dec = std::make_unique<refviewer::ZrleDecoder>(prefix);
  else
    dec = std::make_unique<refviewer::Zrle2Decoder>(prefix);
  const refviewer::PixelFormat vpf = rfb::viewerFormat(pf);
  refviewer::Framebuffer fb(w, h);

  size_t pos = 2;
  size_t decoded = 0;
  for (int update = 0; update < 8 && pos + 4 <= size; update++) {
    int x = data[pos] % w, y = data[pos + 1] % h;
    rfb::Rect r(x, y, x + 1 + data[pos + 2] % (w - x), y + 1 + data[pos + 3] % (h - y));
    pos += 4;
    // New content for the frame from the input, repeated as needed.
    if (pos < size) fillRepeated(pb.data(), pb.sizeBytes(), data + pos, size - pos);
    pos += std::min<size_t>(size - pos, size_t(r.area()));
    rfb::Region written(r);
    bool refused = false;
    fuzz::refusalIsFine([&] {
      refused = true;
      enc->writeRects(rfb::Region(r), &pb, &pb, &written);
      refused = false;
    });
    if (refused && rfb::Encoder::isWritablePixelSize(pf) && pf.bpp != 24 && !rfb::miniUpdates)
      abort();  // only a 24-bit format or a too small limit may be refused
    if (refused) {
      written.clear();
      // A refused rectangle may have been started: it has nothing to decode.
      if (!writer.recs.empty() && writer.recs.back().end < 0) writer.recs.pop_back();
    }
    // Formats the viewer would never ask for (no colour map here, no empty
    // channel) are only encoded.
    if (!vpf.isValid()) continue;
    for (; decoded < writer.recs.size(); decoded++) {
      const Writer::Rec& rec = writer.recs[decoded];
      if (rec.end < 0) abort();
      rdr::MemInStream in(writer.out.data() + rec.start, rec.end - rec.start);
      try {
        dec->decode(refviewer::Rect{rec.r.tl.x, rec.r.tl.y, rec.r.width(), rec.r.height()}, in, vpf,
                    fb);
      } catch (...) {
        abort();
      }
      if (in.pos() != rec.end - rec.start) abort();
    }
    if (!sameInside(written, pb, vpf, fb)) abort();
  }
  return 0;
}
