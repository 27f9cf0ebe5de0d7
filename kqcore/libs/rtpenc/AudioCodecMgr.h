// The process-wide list of audio codecs: filled once on the main thread
// before any connection exists, only read afterwards.
#pragma once

#include <vector>

#include "kqcore/libs/rtpenc/AudioCodec.h"

namespace rtp {

class AudioCodecMgr : public AudioCodecInfo {
 public:
  // With `add`, appends the factory unless it is listed; else removes it.
  void registerFactory(AudioCodecFactory* factory, bool add);
  bool haveFactories() const noexcept { return !factories_.empty(); }
  // The first factory of that encoding name (an absent name matches only an
  // absent one); throws "AudioCodec %s not registered" otherwise.
  AudioCodecFactory* findFactory(const char* encodingName) const;
  // The first of the media's formats that a registered codec takes as a
  // good match for the capture, or null. Names no codec has are skipped:
  // a viewer may well offer codecs this side lacks.
  const MediaFormat* bestFormat(const SdpMedia& media, const aud::AudioFormat& capture) const;

  const char* name() const override { return nullptr; }
  void addFormats(SdpMedia& media, int& nextPayloadType, const aud::AudioFormat* capture) override;
  void addFormat(const MediaFormat& offered, SdpMedia& media, int& nextPayloadType) override;
  bool acceptFormat(const MediaFormat& offered, MediaFormat* answer,
                    const aud::AudioFormat* capture, bool* goodMatch) override;

 private:
  AudioCodecFactory* lookUp(const char* encodingName) const;

  std::vector<AudioCodecFactory*> factories_;
};

class AudioEncoderMgr : public AudioCodecMgr {
 public:
  static AudioEncoderMgr& instance();
};

// Registers the Opus, L16 and L24 encoders, in that order.
void registerAudioEncoders();

}  // namespace rtp
