// The RFB video encoder: each frame becomes a colour-map change, CopyRect
// rectangles and tiles of the ordinary encoders, cut into RTP payloads of at
// most the frame's maximum length. Every payload starts from fresh encoder
// state, so a viewer that lost one can still decode the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Rect.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rtp/VideoEncoder.h"

namespace rfb {

class PixelBuffer;

// Bounds the tiles of one encode step, so that a large update is spread
// over many steps.
plat::IntParameter& rtpRectsPerEncodeCallParam();

class VideoEncoderRfb : public rtp::VideoEncoder {
 public:
  class PayloadWriter;

  static constexpr int kPayloadHeaderLen = 2;
  static constexpr int kFrameHeaderLen = 24;
  static constexpr int kHeaderStateLen = kPayloadHeaderLen + kFrameHeaderLen;
  // The pseudo-encoding of the colour-map record.
  static constexpr int kEncodingColourMap = -315;

  // Reads "pf" and "enc" from the format parameters; preferredEncoding -1
  // for none.
  VideoEncoderRfb(rtp::VideoEncoderCallback* callback, const rtp::MediaFormat& format,
                  int preferredEncoding);
  ~VideoEncoderRfb() override;

  // Drops whatever of an earlier frame is still unsent.
  void startFrame(const rtp::VideoFrame& frame) override;
  bool encode(uint32_t& pixels) override;
  void alignRegion(Region& region, const Point& origin) override;
  const PixelFormat* getClientPixelFormat() const override;
  bool isLossy() const override;

  int currentEncoding() const noexcept { return encoding_; }
  bool copyRectAllowed() const noexcept { return copyRectAllowed_; }
  // The low 15 bits of the last payload header written.
  int formatNumber() const noexcept { return (headerState_[0] << 8 | headerState_[1]) & 0x7fff; }

 private:
  void orderCopyBoxes();

  uint8_t headerState_[kHeaderStateLen] = {};
  int encoding_ = 0;
  bool copyRectAllowed_ = false;
  std::optional<PixelFormat> clientPf_;
  std::unique_ptr<PayloadWriter> writer_;

  PixelBuffer* pb_ = nullptr;
  PixelBuffer* nativePb_ = nullptr;
  uint32_t colourMapFirst_ = 0;
  uint32_t colourMapEnd_ = 0;
  Region copied_;
  Point copyOffset_;
  Region changed_;
  bool colourMapPending_ = false;
  // The copied boxes in an order in which no copy reads a destination
  // written before it.
  std::vector<Rect> copyBoxes_;
  size_t nextCopyBox_ = 0;
  std::optional<Region::Iterator> tiles_;
};

}  // namespace rfb
