#include "kqcore/libs/rfbenc/ZRLEEncoder.h"

#include <algorithm>
#include <climits>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/NullOutStream.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"

namespace rfb {

ZRLEEncoder::ZRLEEncoder(EncoderCallback* cb, int enc, bool lengthPrefix, int tileSize,
                         bool reuseAllowed, bool resetPerRect)
    : Encoder(cb, enc),
      // A 6.0 video payload flushes the stream after every small tile and
      // starts it afresh for every payload: zlib's code tables per block
      // would cost more than its better compression saves.
      deflate_(nullptr, rdr::ZlibOutStream::kDefaultBufferSize, zlibLevel, false,
               cb->majorVersion() == 6 ? rdr::ZlibOutStream::Deflater::kSmallBlocks
                                       : rdr::ZlibOutStream::Deflater::kZlib),
      coder_(this, cb, tileSize, reuseAllowed, resetPerRect, false),
      lengthPrefix_(lengthPrefix) {}

std::unique_ptr<Encoder> ZRLEEncoder::create(EncoderCallback* cb, int enc) {
  return std::make_unique<ZRLEEncoder>(cb, enc, cb->majorVersion() == 3);
}

bool ZRLEEncoder::writeRects(const Region& changed, PixelBuffer* pb, PixelBuffer*,
                             Region* written) {
  const bool mini = miniUpdates;
  const int64_t size = mini ? int64_t(miniUpdateSize) : 0;
  const int64_t limit = callback->outputLength() + size;
  const RgnRect* boxes = nullptr;
  int n = getRects(changed, &boxes);
  bool complete = true;
  for (int i = 0; i < n; i++) {
    const Rect box(boxes[i]);
    int64_t budget = mini ? limit - callback->outputLength() : 0;
    if (!complete || (mini && budget < 1)) {
      callback->skipRect();
      if (written) written->subtract(box);
      complete = false;
      continue;
    }
    Rect out;
    if (writeBudgeted(box, nullptr, pb, int(std::min<int64_t>(budget, INT_MAX)), &out, true))
      continue;
    if (i == 0 && out.isEmpty()) throw plat::Exception("MiniUpdateSize is too small");
    if (written) {
      written->subtract(box);
      written->unionWith(out);
    }
    complete = false;
  }
  return complete;
}

bool ZRLEEncoder::writesBands() const {
  return !miniUpdates;
}

bool ZRLEEncoder::writeRect(const Rect& r, PixelBuffer* pb, PixelBuffer*) {
  return writeBudgeted(r, nullptr, pb, 0, nullptr, true);
}

void ZRLEEncoder::writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb, PixelBuffer*) {
  writeBudgeted(r, os, pb, 0, nullptr, false);
}

void ZRLEEncoder::reset() {
  deflate_.reset();
  coder_.reset();
  fresh_ = true;
}

bool ZRLEEncoder::writeBudgeted(const Rect& r, rdr::OutStream* os, PixelBuffer* pb, int budget,
                                Rect* outRect, bool withHeader) {
  if (!os != withHeader) throw plat::Exception("ZRLE: a stream exactly when there is no header");
  // Refused before a header goes out.
  checkSource(r, pb);
  if (!XrleCoder::canCode(pb->getPF()))
    throw plat::Exception(0, "ZRLE cannot encode pixels of %d bits", int(pb->getPF().bpp));
  Rect out = r;
  if (budget <= 0 && !lengthPrefix_) {
    if (withHeader) os = callback->startRect(r, kEncodingZRLE, true);
    limited_ = partialRow_ = false;
    deflate_.setUnderlying(os);
    int before = os->length();
    coder_.writeRect(r, &deflate_, pb);
    deflate_.syncFlush(false);
    if (os->length() != before) fresh_ = false;
    if (withHeader) callback->endRect(false);
    if (outRect) *outRect = r;
    return true;
  }

  mem_.clear(std::max(budget, 0), budget > 0 ? std::min(65536, budget) : 65536);
  deflate_.setUnderlying(&mem_);
  limited_ = true;
  partialRow_ = false;
  bool complete = true;
  try {
    coder_.writeRect(r, &deflate_, pb);
  } catch (rdr::OutStreamFull&) {
    const Rect t = coder_.currentTile();
    rewindTo(rowCheckpoint_);
    complete = false;
    if (t.tl.y != r.tl.y) {
      out.br.y = t.tl.y;
    } else {
      // Not even the first row fits: as many of its tiles as do.
      out.br.y = t.br.y;
      partialRow_ = true;
      try {
        coder_.writeRect(out, &deflate_, pb);
      } catch (rdr::OutStreamFull&) {
        const Rect t2 = coder_.currentTile();
        rewindTo(tileCheckpoint_);
        if (t2.tl.x == r.tl.x) {
          // Only a budgeted call, which always writes its own header, can
          // run out of room.
          if (!withHeader) throw;
          callback->skipRect();
          if (outRect) *outRect = Rect();
          return false;
        }
        out.br.x = std::min(t2.tl.x, r.br.x);
      }
    }
  }
  if (withHeader) os = callback->startRect(out, kEncodingZRLE, true);
  if (lengthPrefix_) os->writeU32(uint32_t(mem_.length()));
  os->writeBytes(mem_.data(), mem_.length());
  if (withHeader) callback->endRect(false);
  if (mem_.length() > 0) fresh_ = false;
  if (outRect) *outRect = out;
  return complete;
}

// The decoder stopped at the sync flush that ended the checkpoint; a new
// deflate state either starts a stream the decoder has not seen begin, or
// must go on without a header and without history.
void ZRLEEncoder::rewindTo(int checkpoint) {
  mem_.truncate(checkpoint);
  deflate_.reset();
  if (fresh_ && mem_.length() == 0) return;
  rdr::NullOutStream null;
  deflate_.setUnderlying(&null);
  deflate_.writeU8(0);
  deflate_.syncFlush(true);
  deflate_.setUnderlying(&mem_);
}

void ZRLEEncoder::tileRowStart() {
  rowCheckpoint_ = mem_.length();
}

void ZRLEEncoder::tileStart() {
  tileCheckpoint_ = mem_.length();
}

void ZRLEEncoder::tileEnd() {
  if (partialRow_) deflate_.syncFlush(false);
}

void ZRLEEncoder::tileRowEnd() {
  if (limited_) deflate_.syncFlush(false);
}

}  // namespace rfb
