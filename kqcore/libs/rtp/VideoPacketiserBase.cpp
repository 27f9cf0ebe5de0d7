/*
 * Drives a frame through the encoder and numbers and stamps what comes out. startFrame copies the
 * wanted pixels and gives the copy to the encoder; encodeStep then lets the encoder call back into
 * writePacket, which passes each payload to the variant's queuePacket, and addPacket writes the
 * RTP packet from it. Packet and frame numbers run on across frames and encoder changes, while the
 * statistics restart with each frame.
 */
#include "kqcore/libs/rtp/VideoPacketiserBase.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "kqcore/libs/rtp/RtpWriter.h"

namespace rtp {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;

bool sameText(const plat::String& a, const plat::String& b) {
  // A null text equals only another null one, and strcmp never sees a null pointer.
  if (a.isNull() || b.isNull()) return a.isNull() == b.isNull();
  return std::strcmp(a.c_str(), b.c_str()) == 0;
}

// The first 32 bits of a generator seeded with 42 whose stream follows from
// its own address.
uint32_t firstPseudoRandomU32() {
  rdr::PseudoRandomStream random(42, false);
  return random.readU32();
}

}  // namespace

VideoPacketiserBase::VideoPacketiserBase()
    : copy_(rfb::PixelFormat(), rfb::Rect()), timestampOffset_(firstPseudoRandomU32()) {}

VideoPacketiserBase::~VideoPacketiserBase() = default;

VideoEncoder* VideoPacketiserBase::getEncoder(const MediaFormat& format,
                                              VideoEncoderFactory* factory) {
  // The timestamp step divides by the clock rate: 0, the unset -1 or a rate
  // above our tick rate would divide by zero.
  if (format.clockRate <= 0 || format.clockRate > kTicksPerSecond)
    throw plat::ExceptionFmt("Unusable RTP clock rate %d", format.clockRate);
  if (encoder_ && encoder_->format() == format && sameText(encoder_->format().fmtp, format.fmtp))
    return encoder_.get();
  // The old encoder goes before the factory runs. If the factory throws, no encoder is left, and
  // startFrame then fails its frames until a later call succeeds.
  encoder_.reset();
  encoder_.reset(factory->createEncoder(this, format));
  return encoder_.get();
}

void VideoPacketiserBase::alignRegion(rfb::Region& region, const rfb::Point& origin) {
  if (encoder_) encoder_->alignRegion(region, origin);
}

void VideoPacketiserBase::getStats(uint64_t& pixels, uint64_t& rawBytes, uint64_t& encodedBytes) {
  pixels += uint64_t(statPixels_);
  rawBytes += uint64_t(statRawBytes_);
  encodedBytes += uint64_t(statEncodedBytes_);
}

void VideoPacketiserBase::failFrame(const plat::Exception& e) {
  frameNumber_++;
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof(text));
  setError(text);
}

void VideoPacketiserBase::startFrame(const VideoFrame& frame, uint32_t ssrc) {
  PLAT_ASSERT(!packetising_);
  ssrc_ = ssrc;
  statPixels_ = statRawBytes_ = statEncodedBytes_ = 0;
  try {
    if (!encoder_) throw plat::Exception("No video encoder");
    rfb::PixelBuffer* source = frame.source;
    copy_.setPF(source->getPF());
    copy_.moveTo(source->getRect().tl);
    copy_.resize(source->getRect().br.subtract(source->getRect().tl));
    const rfb::ColourMap* sourceMap = source->getColourMap();
    if (!source->getPF().trueColour && sourceMap) {
      if (colourMap_.size() < sourceMap->size()) colourMap_.resize(sourceMap->size());
      colourMap_.copyFrom(*sourceMap);
      copy_.setColourMap(&colourMap_);
    } else {
      copy_.setColourMap(nullptr);
    }
    trans_.setPF(frame.target->getPF());
    trans_.setSource(&copy_);

    // Only what the source holds can be read from it.
    rfb::Region wanted = frame.copied.united(frame.changed);
    // Parts of the regions that lie outside the framebuffer are dropped before getPixels is asked
    // for them.
    wanted.intersectWith(source->getRect());
    for (int64_t i = 0; i < wanted.numRects(); i++) {
      rfb::Rect r(wanted.boxes()[i]);
      int stride = 0;
      const uint8_t* pixels = source->getPixels(r, &stride);
      copy_.imageRect(r, pixels, stride);
    }

    // The encoder's frame points at the copy, and at the translation over it, so later encode
    // steps do not depend on the caller's buffers.
    VideoFrame own = frame;
    own.target = &trans_;
    own.source = &copy_;
    encoder_->startFrame(own);
  } catch (plat::Exception& e) {
    failFrame(e);
  }
}

bool VideoPacketiserBase::encodeStep() {
  PLAT_ASSERT(!packetising_);
  packetising_ = true;
  uint32_t pixels = 0;
  bool done;
  try {
    done = encoder_->encode(pixels);
  } catch (plat::Exception& e) {
    // Cleared before the error is reported, since startFrame asserts that no step is running.
    packetising_ = false;
    failFrame(e);
    return true;
  }
  // Moves on after the step, so payloads emitted in the last step still carry this frame's number.
  if (done) frameNumber_++;
  statPixels_ += int32_t(pixels);
  // The depth is rounded up to whole bytes: 16 bits count as 2 bytes a pixel, 24 bits as 3.
  statRawBytes_ += int32_t((trans_.getPF().depth + 7) / 8 * pixels);
  packetising_ = false;
  return done;
}

uint32_t VideoPacketiserBase::writePacket(bool marker, int64_t time, int length,
                                          const uint8_t* payload, const rfb::Region& region,
                                          bool hasCopyRect) {
  // Refused before it takes a number, so that no packet number goes unsent.
  if (length < 0 || length > PacketBuf::bufMax - RtpWriter::kHeaderSize)
    throw plat::ExceptionFmt("RTP payload of %d bytes does not fit a packet", length);
  uint32_t extSeq = packetCounter_++;
  // Whole-number division: at 90000 Hz a tick is 10000000 / 90000 = 111 units, so a time of
  // 1000000 gives 9009 plus the offset. The 32-bit sum may wrap.
  int64_t ticks = kTicksPerSecond / encoder_->format().clockRate;
  uint32_t timestamp = uint32_t(time / ticks) + timestampOffset_;
  try {
    queuePacket(
        {region, extSeq, timestamp, frameNumber_, hasCopyRect, marker, length, payload, ssrc_});
  } catch (plat::Exception& e) {
    PLAT_ASSERT_MSG(false, "Error queueing packet: %s", e.str());
  }
  return extSeq;
}

void VideoPacketiserBase::addPacket(std::vector<VideoPacket>& list, const Payload& payload) {
  // Counts the payload alone, without the RTP header.
  statEncodedBytes_ += payload.length;
  VideoPacket& p = list.emplace_back();
  p.region = payload.region;
  p.extSeq = payload.extSeq;
  p.timestamp = payload.timestamp;
  p.frameNumber = payload.frameNumber;
  p.hasCopyRect = payload.hasCopyRect;
  p.marker = payload.marker;
  RtpWriter w(p.buf.data(), PacketBuf::bufMax);
  w.writePacket(payload.marker, encoder_->format().payloadType, uint16_t(payload.extSeq),
                payload.timestamp, ssrc_, payload.length, payload.data);
  // A buffer of length 0 copies no bytes, so the packet must have its length before the list moves
  // it.
  p.buf.setLength(w.length());
}

}  // namespace rtp
