/*
 * Draws a sequence of video payloads onto a framebuffer owned by the caller. decode reads the
 * payload's prefix and any frame header, joins fragments into whole records, and hands each to
 * drawRecord, which copies pixels, loads the colour map or runs a tile decoder. Coordinates are
 * differences from the record before, so the order of records matters. The pending fields carry a
 * split record from one call to the next, together with the state it started from. Payloads must
 * therefore come in sequence order, with gaps reported through `follows`.
 */
#include "tools/refviewer/RfbPayloadDecoder.h"

#include <algorithm>

#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/RfbVarint.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/Zrle2Decoder.h"
#include "tools/refviewer/ZrleDecoder.h"

namespace refviewer {
namespace {

// Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit an
// int. Bytes 00 00 05 00 give 1280.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

// Takes 24 bytes: width, height and a 16-byte pixel format. The checks all run before pf and fb
// change, so a refused header leaves the earlier format and picture in place.
void RfbPayloadDecoder::readFrameHeader(const uint8_t*& p, const uint8_t* end) {
  if (end - p < 24) protocolError("RTP video frame header cut short");
  uint32_t width = be32(p);
  uint32_t height = be32(p + 4);
  rdr::MemInStream in(p + 8, 16);
  PixelFormat next = PixelFormat::read(in);
  p += 24;
  if (width > kMaxSide || height > kMaxSide)
    protocolError("RTP video frame of %ux%u pixels", width, height);
  // Each side within bounds still allows a picture of gigabytes.
  if (int64_t(width) * height > Framebuffer::kMaxPixels)
    throw ViewerError(ViewerError::Kind::Unsupported, "RTP video frame " + std::to_string(width) +
                                                          "x" + std::to_string(height) +
                                                          " is too large");
  if (!next.isValid() && !next.isValidColourMap())
    protocolError("RTP video frame in a pixel format the viewer cannot show");
  // The server writes a colour map's unused shifts inside the pixel.
  if (!next.trueColour && std::max({next.redShift, next.greenShift, next.blueShift}) >= next.bpp)
    protocolError("RTP video frame in a colour map with shifts beyond its pixel");
  // pf then points into this object, so a copy taken through pixelFormat() must not be used after
  // the decoder is gone.
  if (!next.trueColour) next.colourMap = &colourMap;
  pf = next;
  // A header that repeats the current size leaves the pixels alone, so later records can update or
  // copy from the existing picture.
  if (fb.width() != int(width) || fb.height() != int(height)) fb.resize(int(width), int(height));
}

void RfbPayloadDecoder::decode(const std::string& payload, bool follows) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data());
  const uint8_t* end = p + payload.size();
  if (payload.size() < 2) protocolError("RTP video payload of %zu bytes", payload.size());
  // The top bit marks a frame start and the other 15 bits are the format number: 0x80 0x4D starts
  // a frame of format 77.
  bool frameStart = p[0] & 0x80;
  int number = (p[0] & 0x7F) << 8 | p[1];
  p += 2;
  // The missing payload may have held part of the open record. Dropping it before the frame-start
  // check lets a new frame follow a loss without being refused.
  if (!follows) pending = false;
  if (frameStart) {
    if (pending) protocolError("RTP video frame starts inside a split rectangle");
    readFrameHeader(p, end);
    format = number;
    formatKnown = true;
  } else if (!formatKnown || number != format) {
    // The format changes only with a frame header.
    if (follows && formatKnown)
      protocolError("RTP video payload of format %d in format %d", number, format);
    // That header was lost: nothing here can be drawn.
    formatKnown = false;
    // With formatKnown cleared, later payloads are skipped too, even those with the old number,
    // until a frame header arrives.
    return;
  }

  Previous prev;
  // The server's encoder starts afresh before the first tile of a payload.
  bool resetDue = true;
  bool firstFragment = true;
  while (p < end) {
    size_t headerBytes = 0;
    // The low two bits are the first and last flags, the rest the length: 103 is 25 * 4 + 3, a
    // whole record of 25 bytes. Sixteen bits limit a fragment to 16383 bytes.
    uint32_t header = readVarUnsigned(p, end, 16, &headerBytes);
    size_t n = header >> 2;
    bool isFirst = header & 2, isLast = header & 1;
    if (size_t(end - p) < n) protocolError("RTP video fragment of %zu bytes past its payload", n);
    std::string bytes(reinterpret_cast<const char*>(p), n);
    p += n;
    // The server pads every header to two bytes; a whole record's header is
    // never longer.
    if (headerBytes < 2 || (isFirst && isLast && headerBytes != 2))
      protocolError("RTP video rectangle header of %zu bytes", headerBytes);
    // Only the first fragment of a payload may continue a rectangle, and only
    // its last fragment may leave one open.
    if (!isFirst && !firstFragment) protocolError("RTP video fragment continues nothing");
    if (!isLast && p != end) protocolError("RTP video split rectangle does not end its payload");
    firstFragment = false;
    bool startedHere = isFirst;
    if (isFirst) {
      if (pending) protocolError("RTP video rectangle starts inside a split one");
      pending = true;
      pendingRecord = std::move(bytes);
      // Later fragments arrive in payloads whose own prev starts at zero, so the base and reset
      // flag are kept from the payload where the record began.
      pendingBase = prev;
      pendingReset = resetDue;
    } else if (!pending) {
      // Its start was lost (or never sent).
      if (follows) protocolError("RTP video fragment continues nothing");
      continue;
    } else {
      if (pendingRecord.size() + n > kMaxRecord)
        protocolError("RTP video rectangle longer than %zu bytes", kMaxRecord);
      pendingRecord += bytes;
    }
    if (!isLast) continue;
    // Cleared before drawing, so that a record that throws is not left open for the next call.
    pending = false;
    bool tile = false;
    Previous after = drawRecord(pendingRecord, pendingBase, pendingReset, tile);
    // A record begun in an earlier payload affects neither prev nor resetDue here. If it was a
    // tile, it still used the earlier payload's decoders, and the first tile begun in this payload
    // gets new ones.
    if (startedHere) {
      prev = after;
      if (tile) resetDue = false;
    }
  }
}

RfbPayloadDecoder::Previous RfbPayloadDecoder::drawRecord(const std::string& record,
                                                          const Previous& base, bool fresh,
                                                          bool& tile) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(record.data());
  const uint8_t* end = p + record.size();
  int enc = readVarSigned(p, end, 16);
  Previous v = base;
  // The sums are 64-bit so that extreme differences reach the bounds check without overflow. With
  // a base of x 0 and width 2, differences 2, 0, 0, 0 give a tile at x 2 of the same width.
  v.x += readVarSigned(p, end, 32);
  v.y += readVarSigned(p, end, 32);
  v.w += readVarSigned(p, end, 32);
  v.h += readVarSigned(p, end, 32);
  if (v.x < 0 || v.y < 0 || v.w < 0 || v.h < 0 || v.x + v.w > fb.width() || v.y + v.h > fb.height())
    protocolError("RTP video rectangle %lld,%lld %lldx%lld outside the %dx%d framebuffer",
                  (long long)v.x, (long long)v.y, (long long)v.w, (long long)v.h, fb.width(),
                  fb.height());
  Rect r{int(v.x), int(v.y), int(v.w), int(v.h)};
  tile = false;
  if (enc == encoding::kCopyRect) {
    v.dx += readVarSigned(p, end, 32);
    v.dy += readVarSigned(p, end, 32);
    if (p != end) protocolError("RTP video CopyRect with %zu bytes too many", size_t(end - p));
    // The offset is the destination's position minus the source's.
    int64_t sx = v.x - v.dx, sy = v.y - v.dy;
    // The offsets are differences too: after a copy with dx 1, a record giving 2 means dx 3, so
    // destination x 3 reads from source x 0.
    if (sx < 0 || sy < 0 || sx + v.w > fb.width() || sy + v.h > fb.height())
      protocolError("RTP video CopyRect from outside the framebuffer");
    fb.copyRect(r, int(sx), int(sy));
  } else if (enc == kColourMapEncoding) {
    if (r != Rect{0, 0, fb.width(), fb.height()})
      protocolError("RTP video colour map smaller than the framebuffer");
    drawColourMap(p, end);
  } else {
    tile = true;
    // A new table drops the zlib state of earlier tiles; keeping the table lets the next tile of
    // the same payload continue its stream.
    if (fresh || !decoders) {
      decoders = std::make_unique<DecoderTable>();
      // As in a 4.1 rectangle message, the zlib data has no length before
      // it: the record's length bounds it.
      decoders->set(encoding::kZRLE, std::make_unique<ZrleDecoder>(false));
      decoders->set(encoding::kZRLE2, std::make_unique<Zrle2Decoder>(false));
    }
    Decoder* d = decoders->find(enc);
    if (!d) protocolError("RTP video rectangle of encoding %d", enc);
    rdr::MemInStream in(p, int(end - p));
    try {
      d->decode(r, in, pf, fb);
    } catch (const rdr::EndOfStream&) {
      protocolError("RTP video rectangle of encoding %d ends early", enc);
    }
    // A decoder must use up the record exactly, since leftover bytes mean that its length and its
    // content disagree.
    if (in.nUnread() != 0)
      protocolError("RTP video rectangle of encoding %d with %d bytes too many", enc, in.nUnread());
  }
  drawn++;
  return v;
}

// The data is a first index and then three bytes per entry, with the count implied by the length:
// 8 bytes starting with 00 03 set entries 3 and 4.
void RfbPayloadDecoder::drawColourMap(const uint8_t* p, const uint8_t* end) {
  if (end - p < 2 || (end - p - 2) % 3 != 0)
    protocolError("RTP video colour map of %zu bytes", size_t(end - p));
  uint32_t first = uint32_t(p[0]) << 8 | p[1];
  uint32_t count = uint32_t(end - p - 2) / 3;
  if (first + count > uint32_t(ColourMap::kMaxEntries))
    protocolError("RTP video colour map past entry %d", ColourMap::kMaxEntries);
  // The map's own reader takes SetColourMapEntries' 16-bit components.
  std::string body;
  auto u16 = [&body](uint32_t v) {
    body += char(uint8_t(v >> 8));
    body += char(uint8_t(v));
  };
  // Stands for the padding byte that follows the type in that message; the type itself is not
  // passed on.
  body += char(0);
  u16(first);
  u16(count);
  // Multiplying by 257 repeats the byte, so 0x80 becomes 0x8080 and 0xFF becomes 0xFFFF, filling
  // the 16-bit range.
  for (const uint8_t* c = p + 2; c < end; c++) u16(uint32_t(*c) * 257);
  rdr::MemInStream in(body.data(), int(body.size()));
  colourMap.readEntries(in);
}

}  // namespace refviewer
