/*
 * Cuts one JPEG image out of the stream by walking its markers, decodes it with libjpeg into an
 * RGB buffer and copies that to the framebuffer. libjpeg reports fatal errors through a callback
 * that must not return, so its calls run as steps under guarded(), which turns a longjmp into a
 * false result. The steps share their input and output through State, and C++ exceptions are
 * thrown only after the step has ended. The decompressor lives as long as the object and is reset,
 * not rebuilt, after a failed image, so tables from earlier images stay available.
 */
#include "tools/refviewer/JpegDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <string>

// clang-format off: jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// clang-format on

#include "kqcore/base/rdr/InStream.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

struct JpegDecoder::State {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
  bool created = false;
  // What the steps read and fill.
  const uint8_t* src = nullptr;
  size_t srcLength = 0;
  uint8_t* out = nullptr;
  int width = 0, height = 0;
  bool sizeMatches = false;
};

namespace {

using State = JpegDecoder::State;
using Step = void (*)(State* s);

// Called by libjpeg on a fatal error. The text is saved in State before the jump, because
// guarded() can only return false.
[[noreturn]] void errorExit(j_common_ptr c) {
  State* s = static_cast<State*>(c->client_data);
  (*c->err->format_message)(c, s->message);
  std::longjmp(s->jump, 1);
}

// Replaces libjpeg's default output, which would print warnings to stderr.
void quiet(j_common_ptr) {}

// The jump point. Nothing between it and the longjmp needs destruction.
bool guarded(State* s, Step step) {
  // setjmp returns 0 when first called and 1 when errorExit jumps back here.
  if (setjmp(s->jump) != 0) return false;
  step(s);
  return true;
}

void decodeStep(State* s) {
  jpeg_mem_src(&s->d, s->src, static_cast<unsigned long>(s->srcLength));
  if (jpeg_read_header(&s->d, TRUE) != JPEG_HEADER_OK) {
    s->sizeMatches = false;
    return;
  }
  // The output buffer is sized from the rectangle, so an image of another size must be turned away
  // before any row is written.
  s->sizeMatches = int(s->d.image_width) == s->width && int(s->d.image_height) == s->height;
  if (!s->sizeMatches) {
    jpeg_abort_decompress(&s->d);
    return;
  }
  s->d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&s->d);
  while (s->d.output_scanline < s->d.output_height) {
    // Row n starts at n * width * 3: with a width of 10, row 2 begins at byte 60.
    JSAMPROW row = s->out + size_t(s->d.output_scanline) * size_t(s->width) * 3;
    jpeg_read_scanlines(&s->d, &row, 1);
  }
  jpeg_finish_decompress(&s->d);
}

[[noreturn]] void fail(const std::string& what) {
  throw ViewerError(ViewerError::Kind::Protocol, "JPEG: " + what);
}

}  // namespace

JpegDecoder::JpegDecoder() : s(std::make_unique<State>()) {
  // The error handlers must be in place before jpeg_create_decompress, which can already fail.
  s->d.err = jpeg_std_error(&s->err);
  s->err.error_exit = errorExit;
  s->err.output_message = quiet;
  s->d.client_data = s.get();
  if (!guarded(s.get(), [](State* st) {
        jpeg_create_decompress(&st->d);
        st->created = true;
      }))
    fail(s->message);
}

JpegDecoder::~JpegDecoder() {
  // Creation may have failed partway, so only a finished decompressor is destroyed.
  if (s->created) jpeg_destroy_decompress(&s->d);
}

void JpegDecoder::decode(const Rect& r, rdr::InStream& in, const PixelFormat&, Framebuffer& fb) {
  decodeImage(r, in, fb);
}

void JpegDecoder::readImage(rdr::InStream& in) {
  data.clear();
  // Every byte goes through here, so data holds an exact copy of the image and the size limit
  // covers all of it.
  auto next = [&]() {
    if (data.size() >= kMaxImageBytes) fail("image too large");
    uint8_t b = in.readU8();
    data.push_back(b);
    return b;
  };
  if (next() != 0xFF || next() != 0xD8) fail("no start-of-image marker");
  int marker = -1;  // a marker already read after entropy-coded data
  for (;;) {
    int m = marker;
    marker = -1;
    if (m < 0) {
      if (next() != 0xFF) fail("marker expected");
      // Any number of 0xFF fill bytes may stand before the marker code.
      do m = next();
      while (m == 0xFF);
    }
    if (m == 0xD9) return;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
    if (m == 0x00 || m == 0xD8) fail("bad marker");
    // The length counts its own two bytes: 00 04 leaves two more to read, and anything below 2 is
    // invalid.
    int length = next() << 8;
    length |= next();
    if (length < 2) fail("bad segment length");
    for (int i = 2; i < length; i++) next();
    if (m != 0xDA) continue;
    // Entropy-coded data: up to a marker other than stuffing or restart.
    for (;;) {
      // Inside entropy-coded data FF 00 is a literal 0xFF and FF D0 to FF D7 are restarts. Any
      // other code ends the scan and is handed to the outer loop through marker, since its bytes
      // are already consumed.
      if (next() != 0xFF) continue;
      int c;
      do c = next();
      while (c == 0xFF);
      if (c == 0x00 || (c >= 0xD0 && c <= 0xD7)) continue;
      marker = c;
      break;
    }
  }
}

void JpegDecoder::decodeImage(const Rect& r, rdr::InStream& in, Framebuffer& fb) {
  readImage(in);
  pixels.resize(size_t(r.w) * size_t(r.h) * 3);
  s->src = data.data();
  s->srcLength = data.size();
  s->out = pixels.data();
  s->width = r.w;
  s->height = r.h;
  if (!guarded(s.get(), decodeStep)) {
    // Puts the decompressor back into its idle state so that the next image can use it.
    jpeg_abort_decompress(&s->d);
    fail(s->message);
  }
  if (!s->sizeMatches) fail("image size differs from the rectangle's");
  for (int y = 0; y < r.h; y++)
    for (int x = 0; x < r.w; x++) {
      const uint8_t* p = &pixels[(size_t(y) * size_t(r.w) + size_t(x)) * 3];
      fb.set(r.x + x, r.y + y, 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
}

}  // namespace refviewer
