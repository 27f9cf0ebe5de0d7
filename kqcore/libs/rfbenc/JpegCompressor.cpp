#include "kqcore/libs/rfbenc/JpegCompressor.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// clang-format off: jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/base/rfb/TransPixelBuffer.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"

namespace rfb {

JpegException::JpegException(const char* libraryMessage)
    : plat::Exception(0, "JPEG error: %s", libraryMessage) {}

namespace {

plat::LogSrc jpegLog("JpegEncoder");

// Free bytes the destination gets before each library call, and the least
// the overflow buffer grows by.
constexpr int kMinSpace = 512;
constexpr size_t kOverflowStep = 4096;
// Rows handed to the library per call: one band of 2x2-subsampled blocks.
constexpr int kRowsPerCall = 16;

// R, G, B bytes in memory order: what the library reads as JCS_RGB.
const PixelFormat kRgb24(24, 24, false, true, 255, 255, 255, 0, 8, 16);

// The library's own colour space for pixels whose channels are whole bytes,
// so that they are read in place instead of through the translator. The
// library converts them exactly as it converts RGB.
bool inPlaceColourSpace(const PixelFormat& pf, J_COLOR_SPACE* cs, int* components) {
  if (!pf.trueColour || pf.redMax != 255 || pf.greenMax != 255 || pf.blueMax != 255) return false;
  if (pf.bpp != 32 && pf.bpp != 24) return false;
  if (pf.redShift % 8 || pf.greenShift % 8 || pf.blueShift % 8) return false;
  int bytes = pf.bpp / 8;
  auto index = [&](int shift) { return pf.bigEndian ? bytes - 1 - shift / 8 : shift / 8; };
  int r = index(pf.redShift), g = index(pf.greenShift), b = index(pf.blueShift);
  *components = bytes;
  if (bytes == 3) {
    if (r == 0 && g == 1 && b == 2) return *cs = JCS_RGB, true;
#ifdef JCS_EXTENSIONS
    if (r == 2 && g == 1 && b == 0) return *cs = JCS_EXT_BGR, true;
#endif
    return false;
  }
#ifdef JCS_EXTENSIONS
  if (r == 0 && g == 1 && b == 2) return *cs = JCS_EXT_RGBX, true;
  if (r == 2 && g == 1 && b == 0) return *cs = JCS_EXT_BGRX, true;
  if (r == 1 && g == 2 && b == 3) return *cs = JCS_EXT_XRGB, true;
  if (r == 3 && g == 2 && b == 1) return *cs = JCS_EXT_XBGR, true;
#endif
  return false;
}

}  // namespace

struct JpegCompressor::State {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_destination_mgr dest;
  std::jmp_buf jump;
  bool armed = false;  // a jump point is set
  bool created = false;
  bool inImage = false;  // started and not finished (an exception left it)
  char message[JMSG_LENGTH_MAX] = "";

  rdr::OutStream* os = nullptr;  // the stream of the image in progress
  uint8_t* window = nullptr;     // where the destination's window in os starts
  bool inOverflow = false;
  // Kept from image to image: it holds at most what one library call writes
  // past the stream's window.
  std::unique_ptr<uint8_t[]> overflow;
  size_t overflowSize = 0;
  size_t overflowUsed = 0;
  // Bytes of the image in progress before the current window or overflow.
  size_t imageBytes = 0;
  size_t imageLimit = JpegCompressor::kMaxImageBytes;
  bool tooLarge = false;

  int version = 4;
  bool jrle = false;
  int quality = -1;
  TransPixelBuffer rgb;
  std::vector<JSAMPROW> rows;

  using Step = void (*)(State* s, void* arg);
  // Runs one library call; a library error throws JpegException.
  void call(Step step, void* arg = nullptr);
  void pointDestination();
  void commit();
  bool makeOverflowRoom() noexcept;
};

namespace {

JpegCompressor::State* stateOf(j_common_ptr c) {
  return static_cast<JpegCompressor::State*>(c->client_data);
}

void outputMessage(j_common_ptr c) {
  JpegCompressor::State* s = stateOf(c);
  if (s->tooLarge)
    snprintf(s->message, sizeof s->message, "image larger than %zu bytes", s->imageLimit);
  else
    (*c->err->format_message)(c, s->message);
  jpegLog.info("JPEG error: %s", s->message);
}

// The library calls this on any error; it must not return. The jump goes
// back to guardedCall, across library frames and callbacks only.
[[noreturn]] void errorExit(j_common_ptr c) {
  JpegCompressor::State* s = stateOf(c);
  (*c->err->output_message)(c);
  // Every library call runs under guardedCall.
  PLAT_ASSERT_MSG(s->armed, "%s", s->message);
  s->armed = false;
  std::longjmp(s->jump, 1);
}

void initDestination(j_compress_ptr) {}
void termDestination(j_compress_ptr) {}

// The window handed to the library is full: count it as written and go on
// in the overflow buffer, which grows rather than drops bytes, up to the
// image's limit.
boolean emptyOutput(j_compress_ptr c) {
  JpegCompressor::State* s = stateOf(reinterpret_cast<j_common_ptr>(c));
  if (s->inOverflow) {
    s->overflowUsed = s->overflowSize;
  } else {
    s->imageBytes += size_t(s->os->getEnd() - s->window);
    s->os->setptr(s->os->getEnd());
    s->inOverflow = true;
    s->overflowUsed = 0;
  }
  if (!s->makeOverflowRoom()) ERREXIT(c, JERR_OUT_OF_MEMORY);
  c->dest->next_output_byte = s->overflow.get() + s->overflowUsed;
  c->dest->free_in_buffer = s->overflowSize - s->overflowUsed;
  return TRUE;
}

// The only frame that sets the jump point. Neither it nor anything between
// it and the longjmp (library code, the callbacks above, the plain step
// functions) holds an object that needs destruction, so the jump skips no
// destructor.
bool guardedCall(JpegCompressor::State* s, JpegCompressor::State::Step step, void* arg) {
  if (setjmp(s->jump) != 0) return false;
  s->armed = true;
  step(s, arg);
  s->armed = false;
  return true;
}

}  // namespace

// Room after overflowUsed: the buffer as it is when it has some (it is
// reused from earlier images), else larger by what this image needs, never
// past what the image may still take.
bool JpegCompressor::State::makeOverflowRoom() noexcept {
  const size_t left = imageLimit > imageBytes ? imageLimit - imageBytes : 0;
  if (overflowUsed >= left) {
    tooLarge = true;
    return false;
  }
  if (overflowSize > overflowUsed) return true;
  const size_t size = std::min(std::max(overflowSize * 2, overflowUsed + kOverflowStep), left);
  uint8_t* grown = new (std::nothrow) uint8_t[size];
  if (!grown) return false;
  if (overflowUsed) std::memcpy(grown, overflow.get(), overflowUsed);
  overflow.reset(grown);
  overflowSize = size;
  return true;
}

void JpegCompressor::State::pointDestination() {
  if (!os) return;
  if (os->nSpace() < kMinSpace) os->overrun(kMinSpace, 1);
  window = os->getPtr();
  dest.next_output_byte = window;
  dest.free_in_buffer = size_t(os->nSpace());
}

void JpegCompressor::State::commit() {
  if (!os) return;
  if (!inOverflow) {
    imageBytes += size_t(dest.next_output_byte - window);
    os->setptr(dest.next_output_byte);
    return;
  }
  overflowUsed = size_t(dest.next_output_byte - overflow.get());
  imageBytes += overflowUsed;
  inOverflow = false;
  os->writeBytes(overflow.get(), int(overflowUsed));
  overflowUsed = 0;
}

void JpegCompressor::State::call(Step step, void* arg) {
  pointDestination();
  bool done = guardedCall(this, step, arg);
  if (done) {
    commit();
    // Outside an image (setting up, a new quality) there is nothing to count.
    if (!os || imageBytes <= imageLimit) return;
    tooLarge = true;
    snprintf(message, sizeof message, "image larger than %zu bytes", imageLimit);
    jpegLog.info("JPEG error: %s", message);
  }
  // Back to a state in which the next image can start. Tables the failed
  // image carried may not have reached a decoder: the next one carries them.
  if (created) {
    jpeg_abort_compress(&cinfo);
    if (version < 6) jpeg_suppress_tables(&cinfo, FALSE);
  }
  inImage = false;
  inOverflow = false;
  overflowUsed = 0;
  tooLarge = false;
  os = nullptr;
  throw JpegException(message);
}

JpegCompressor::JpegCompressor(int majorVersion, bool jrle) : s(std::make_unique<State>()) {
  s->version = majorVersion;
  s->jrle = jrle;
  s->rgb.setPF(kRgb24);
  s->cinfo.err = jpeg_std_error(&s->err);
  s->err.error_exit = errorExit;
  s->err.output_message = outputMessage;
  s->cinfo.client_data = s.get();
  s->dest.init_destination = initDestination;
  s->dest.empty_output_buffer = emptyOutput;
  s->dest.term_destination = termDestination;
  s->call([](State* st, void*) {
    jpeg_create_compress(&st->cinfo);
    st->created = true;
    st->cinfo.input_components = 3;
    st->cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&st->cinfo);
    st->cinfo.dct_method = JDCT_IFAST;
    if (st->jrle || st->version >= 4) st->cinfo.write_JFIF_header = FALSE;
    st->cinfo.dest = &st->dest;
  });
  setQuality(jpegQuality);
}

JpegCompressor::~JpegCompressor() {
  if (s->created) jpeg_destroy_compress(&s->cinfo);
}

int JpegCompressor::quality() const noexcept {
  return s->quality;
}

void JpegCompressor::setImageLimit(size_t bytes) noexcept {
  s->imageLimit = bytes;
}

size_t JpegCompressor::heldBytes() const noexcept {
  return s->overflowSize;
}

void JpegCompressor::setQuality(int q) {
  q = std::clamp(q, 0, 100);
  if (q == s->quality) return;
  if (s->quality != -1) jpegLog.debug("SetQuality %d, was %d", q, s->quality);
  s->call(
      [](State* st, void* arg) {
        jpeg_set_quality(&st->cinfo, *static_cast<int*>(arg), TRUE);
        // The peer derives the tables from the quality byte.
        if (st->version >= 6) jpeg_suppress_tables(&st->cinfo, TRUE);
      },
      &q);
  s->quality = q;
}

void JpegCompressor::compress(const Rect& r, rdr::OutStream* os, PixelBuffer* pb) {
  J_COLOR_SPACE cs = JCS_RGB;
  int components = 3;
  bool inPlace = inPlaceColourSpace(pb->getPF(), &cs, &components);
  if (!inPlace) s->rgb.setSource(pb);
  if (s->version >= 6) os->writeU8(uint8_t(s->quality));
  s->cinfo.image_width = JDIMENSION(r.width());
  s->cinfo.image_height = JDIMENSION(r.height());
  s->cinfo.in_color_space = inPlace ? cs : JCS_RGB;
  s->cinfo.input_components = inPlace ? components : 3;
  if (s->inImage) jpeg_abort_compress(&s->cinfo);
  s->inImage = false;
  s->os = os;
  s->inOverflow = false;
  s->overflowUsed = 0;
  s->imageBytes = 0;
  s->rows.resize(kRowsPerCall);

  s->call([](State* st, void*) { jpeg_start_compress(&st->cinfo, FALSE); });
  s->inImage = true;
  PixelBuffer* src = inPlace ? pb : static_cast<PixelBuffer*>(&s->rgb);
  int rowBytes = inPlace ? pb->bytesPerPixel() : 3;
  for (int y = r.tl.y; y < r.br.y; y += kRowsPerCall) {
    int n = std::min(kRowsPerCall, r.br.y - y);
    int stride = 0;
    const uint8_t* p = src->getPixels(Rect(r.tl.x, y, r.br.x, y + n), &stride);
    for (int i = 0; i < n; i++)
      s->rows[size_t(i)] = const_cast<JSAMPROW>(p + size_t(i) * size_t(stride) * size_t(rowBytes));
    JDIMENSION count = JDIMENSION(n);
    s->call(
        [](State* st, void* arg) {
          jpeg_write_scanlines(&st->cinfo, st->rows.data(), *static_cast<JDIMENSION*>(arg));
        },
        &count);
  }
  s->call([](State* st, void*) { jpeg_finish_compress(&st->cinfo); });
  s->inImage = false;
  s->os = nullptr;
}

}  // namespace rfb
