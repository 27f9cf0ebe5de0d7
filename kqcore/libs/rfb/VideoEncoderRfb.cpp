/*
 * Encodes frames piece by piece into RTP payloads. The constructor settles the encoding and the
 * use of CopyRect from the negotiated format's parameters. startFrame takes over a frame's regions
 * and prepares the payload writer, the ordered copy boxes and the tiles; it has to come before
 * encode. Repeated encode calls then send colour map, copies and a limited number of tiles, until
 * one returns true and drops the writer. headerState_ outlives the frames and is handed to each
 * new writer.
 */
#include "kqcore/libs/rfb/VideoEncoderRfb.h"

#include <algorithm>
#include <climits>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "kqcore/base/rdr/VarInt.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/libs/rfb/Encodings.h"
#include "kqcore/libs/rfb/VideoFmtpText.h"
#include "kqcore/libs/rfb/VideoPayloadWriter.h"

namespace rfb {

namespace {

plat::LogSrc vlog("VideoEncoderRfb");

// Below these the next record is not started in the current payload.
constexpr int kColourMapRoom = 200;
constexpr int kCopyRectRoom = 35;
constexpr int kTileRoom = 200;
constexpr int kTileGrid = 16;

int tileSize(int encoding, const PixelFormat& pf) {
  // The frame carries no frame interval yet, so the sizes for a long or
  // unknown interval apply.
  int size = 16;
  if (encoding == kEncodingJPEG || encoding == kEncodingJRLE)
    size = 64;
  else if (encoding == kEncodingZRLE)
    size = 24;
  else if (encoding == kEncodingZRLE2)
    size = 32;
  // Formats of 8 to 15 bits per pixel get larger tiles: ZRLE goes from 24 to 40, JPEG from 64 to
  // 80.
  if (pf.bpp >= 8 && pf.bpp <= 15) size += 16;
  return size;
}

}  // namespace

plat::IntParameter& rtpRectsPerEncodeCallParam() {
  // A local static is built on first use, so a caller that runs during start-up cannot meet it
  // unconstructed.
  static plat::IntParameter p("_RtpRectsPerEncodeCall", "", 7, true, nullptr, 1, 2147483647);
  return p;
}

namespace {
// Registered at start-up like every other parameter.
[[maybe_unused]] const bool registered = (rtpRectsPerEncodeCallParam(), true);
}  // namespace

VideoEncoderRfb::VideoEncoderRfb(rtp::VideoEncoderCallback* callback,
                                 const rtp::MediaFormat& format, int preferredEncoding)
    : rtp::VideoEncoder(callback, format) {
  rdr::PseudoRandomStream random(42, false);
  // Staying below 32768 keeps the top bit of the first byte clear; the number is stored high byte
  // first.
  unsigned number = random.readRandomBelow(32768);
  headerState_[0] = uint8_t(number >> 8);
  headerState_[1] = uint8_t(number);

  plat::StringMap params = rtp::parseFmtp(format.fmtp.c_str());
  auto pf = params.find(plat::String("pf"));
  PixelFormat clientPf;
  // A format the pixel code cannot convert to counts as none given.
  if (pf != params.end() && parsePixelFormatText(pf->second.c_str(), clientPf) &&
      clientPf.isValid())
    clientPf_ = clientPf;

  auto enc = params.find(plat::String("enc"));
  std::vector<int32_t> list;
  // Without a readable list the encoding and the CopyRect setting keep their initial values, and
  // the server's preference is not considered.
  if (enc == params.end() || !parseEncodingList(enc->second.c_str(), list)) return;
  copyRectAllowed_ = std::find(list.begin(), list.end(), kEncodingCopyRect) != list.end();
  // The first supported entry in the viewer's order wins. The server's preference replaces it only
  // if the viewer listed it too: for a list of 7 and 16, a preference of 16 is taken and one of 5
  // is ignored.
  for (int32_t e : list) {
    if (Encoder::isSupported(e)) {
      encoding_ = e;
      break;
    }
  }
  std::vector<int> numbers(list.begin(), list.end());
  vlog.info("Encodings %s", encodingListText(int(numbers.size()), numbers.data()).c_str());
  if (preferredEncoding >= 0 &&
      std::find(list.begin(), list.end(), preferredEncoding) != list.end()) {
    vlog.info("Using server preferred encoding");
    encoding_ = preferredEncoding;
  }
  vlog.info("Current encoding %s", encodingName(encoding_).c_str());
}

VideoEncoderRfb::~VideoEncoderRfb() = default;

void VideoEncoderRfb::startFrame(const rtp::VideoFrame& frame) {
  // Nothing of an earlier frame survives, also when this one fails to start.
  writer_.reset();
  tiles_.reset();
  copyBoxes_.clear();
  nextCopyBox_ = 0;
  colourMapPending_ = false;

  pb_ = frame.target;
  nativePb_ = frame.source;
  colourMapFirst_ = frame.colourMapFirst;
  colourMapEnd_ = frame.colourMapEnd;
  copied_ = frame.copied;
  copyOffset_ = Point(frame.copyDx, frame.copyDy);
  changed_ = frame.changed;
  // A viewer without CopyRect gets the copied area as ordinary pixels. This comes before the
  // writer is made, since the writer is given both regions.
  if (!copyRectAllowed_ && !copied_.isEmpty()) {
    changed_.unionWith(copied_);
    copied_ = Region();
    copyOffset_ = Point();
  }

  const Rect& fb = pb_->getRect();
  const PixelFormat& pf = pb_->getPF();
  // Limited before the conversion, so a huge unsigned value does not turn negative.
  int maxPayload = int(std::min<uint32_t>(frame.maxPayload, INT_MAX));
  writer_ = std::make_unique<PayloadWriter>(callback_, frame.time, fb, pf, copied_, changed_,
                                            headerState_, maxPayload, encoding_);
  writer_->encoder().alignRegion(changed_, fb.tl);
  // Alignment can push the region over the framebuffer's edge: on a 16-pixel grid a width of 100
  // grows to 112 and is cut back here.
  changed_.intersectWith(Region(fb));

  int size = tileSize(encoding_, pf);
  colourMapPending_ = !pf.trueColour && colourMapEnd_ > colourMapFirst_;
  orderCopyBoxes();
  tiles_.emplace(changed_, size * size, kTileGrid);
}

// Orders the copies so that none overwrites pixels a later one still has to read. With an offset
// of (0, 10), the box at y 20 to 30 is filled from y 10 to 20, so it must go before the box at y
// 10 to 20. Likewise, boxes moving right are sent from the right end of their band.
void VideoEncoderRfb::orderCopyBoxes() {
  const int dx = copyOffset_.x, dy = copyOffset_.y;
  const bool bottomUp = dy > 0 || (dy == 0 && dx > 0);
  const bool rightToLeft = dx > 0 || (dx == 0 && dy > 0);
  const RgnRect* boxes = copied_.boxes();
  const int64_t n = copied_.isEmpty() ? 0 : copied_.numRects();
  // Bands are runs of boxes with the same top.
  std::vector<std::vector<Rect>> bands;
  for (int64_t i = 0; i < n; i++) {
    // The empty test comes first, so the box before the first one is never read.
    if (bands.empty() || boxes[i].y1 != boxes[i - 1].y1) bands.emplace_back();
    bands.back().push_back(Rect(boxes[i]));
  }
  if (bottomUp) std::reverse(bands.begin(), bands.end());
  for (std::vector<Rect>& band : bands) {
    if (rightToLeft) std::reverse(band.begin(), band.end());
    copyBoxes_.insert(copyBoxes_.end(), band.begin(), band.end());
  }
}

// Returns true when the frame is finished. The colour map and all copies go out in the first call;
// the parameter limits just the tiles. With a limit of 7, a frame of 20 tiles takes three calls of
// 7, 7 and 6. The pixel count covers tiles alone.
bool VideoEncoderRfb::encode(uint32_t& pixels) {
  pixels = 0;
  if (!writer_) return true;
  PayloadWriter& w = *writer_;

  if (colourMapPending_) {
    if (w.room() < kColourMapRoom) w.emitIfUsed();
    rdr::OutStream* os = w.startRect(pb_->getRect(), kEncodingColourMap, true);
    os->writeU16(uint16_t(colourMapFirst_));
    const ColourMap* map = pb_->getColourMap();
    for (uint32_t i = colourMapFirst_; i < colourMapEnd_; i++) {
      ColourEntry c;
      if (map) map->getColour(i, &c);
      os->writeU8(uint8_t(c.r));
      os->writeU8(uint8_t(c.g));
      os->writeU8(uint8_t(c.b));
    }
    w.endRect(false);
    colourMapPending_ = false;
  }

  // Copies read the viewer's old picture, so they have to precede the tiles that overwrite it.
  for (; nextCopyBox_ < copyBoxes_.size(); nextCopyBox_++) {
    if (w.room() < kCopyRectRoom) w.emitIfUsed();
    w.writeCopyRect(copyBoxes_[nextCopyBox_], copyOffset_);
  }

  uint64_t count = 0;
  for (int left = rtpRectsPerEncodeCallParam(); left > 0 && !tiles_->done(); left--) {
    if (w.room() < kTileRoom) w.emitIfUsed();
    // Checked after the possible emit above, which can begin a new payload. The encoder is then
    // reset before that payload's first tile.
    if (w.takePayloadStart()) w.encoder().reset();
    Rect tile = tiles_->getRect();
    bool complete = w.encoder().writeRect(tile, pb_, nativePb_);
    PLAT_ASSERT_MSG(complete, "complete");
    count += uint64_t(tile.area());
    tiles_->next();
  }
  // Summed in 64 bits and capped, so a very large total does not wrap to a small one.
  pixels = uint32_t(std::min<uint64_t>(count, UINT32_MAX));

  bool done = tiles_->done();
  if (done) {
    // Sends what is still held in the writer. With the writer gone, another encode before the next
    // startFrame returns true with no pixels.
    if (w.fragments() > 0) w.emit(true);
    writer_.reset();
    tiles_.reset();
  }
  return done;
}

void VideoEncoderRfb::alignRegion(Region& region, const Point& origin) {
  region = region.alignedToGrid(Point(kTileGrid, kTileGrid), origin);
}

const PixelFormat* VideoEncoderRfb::getClientPixelFormat() const {
  // Null when the viewer gave no pixel format or an unusable one; otherwise it points into this
  // encoder and is valid only as long as it.
  return clientPf_ ? &*clientPf_ : nullptr;
}

bool VideoEncoderRfb::isLossy() const {
  return isLossyEncoding(encoding_);
}

}  // namespace rfb
