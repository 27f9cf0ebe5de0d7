// The audio codecs of the RTP audio sender: the encoder with its callback,
// the SDP side of a codec and the factory that makes its encoders.
#pragma once

#include <cstdint>

#include "kqcore/libs/rtp/MediaFormat.h"

namespace aud {
struct AudioFormat;
}

namespace rtp {

class SdpMedia;

class AudioCodec {
 public:
  explicit AudioCodec(const MediaFormat& format) : format_(format) {}
  virtual ~AudioCodec() = default;
  AudioCodec(const AudioCodec&) = delete;
  AudioCodec& operator=(const AudioCodec&) = delete;

  const MediaFormat& format() const noexcept { return format_; }

 protected:
  MediaFormat format_;
};

class AudioEncoder : public AudioCodec {
 public:
  class Callback {
   public:
    // One payload; returns the packet's sequence counter.
    virtual uint32_t encoded(bool marker, uint32_t timestamp, int length,
                             const uint8_t* payload) = 0;
    virtual ~Callback() = default;
  };

  AudioEncoder(Callback* callback, const MediaFormat& format)
      : AudioCodec(format), callback_(callback) {}
  ~AudioEncoder() override = default;

  // `count` frames in the capture format, the first at capture frame
  // `position`; every payload handed on holds at most `maxPayload` bytes.
  virtual void encode(const uint8_t* data, uint32_t count, uint64_t position,
                      uint32_t maxPayload) = 0;
  // The fraction of packets the receiver loses, 0 to 1.
  virtual void setLossRate(float /*loss*/) {}

 protected:
  // The RTP timestamp of capture frame `position` at `clockRate`; all ones
  // when it does not fit 64 bits.
  static uint64_t timestampAt(uint64_t position, uint32_t clockRate, uint32_t captureRate);

  Callback* callback_;
};

// What SDP needs of an audio codec.
class AudioCodecInfo {
 public:
  // "opus", "L16", "L24"; null for the registry.
  virtual const char* name() const = 0;
  // Adds this codec's offer formats to `media`, each under the next free
  // payload type; `capture` may be null.
  virtual void addFormats(SdpMedia& media, int& nextPayloadType,
                          const aud::AudioFormat* capture) = 0;
  // Adds a copy of the offered format under the next free payload type,
  // with this codec's own fmtp text.
  virtual void addFormat(const MediaFormat& offered, SdpMedia& media, int& nextPayloadType) = 0;
  // Whether the codec can send in the offered format; adjusts `answer` and
  // sets `goodMatch` where given. Any pointer may be null.
  virtual bool acceptFormat(const MediaFormat& offered, MediaFormat* answer,
                            const aud::AudioFormat* capture, bool* goodMatch) = 0;
  virtual ~AudioCodecInfo() = default;
};

class AudioCodecFactory {
 public:
  virtual const char* name() { return info()->name(); }
  virtual AudioCodecInfo* info() = 0;
  virtual ~AudioCodecFactory() = default;
};

class AudioEncoderFactory : public AudioCodecFactory {
 public:
  // A new encoder owned by the caller, from the capture format to the
  // negotiated one.
  virtual AudioEncoder* createEncoder(AudioEncoder::Callback* callback, const MediaFormat& format,
                                      const aud::AudioFormat& capture) = 0;
};

}  // namespace rtp
