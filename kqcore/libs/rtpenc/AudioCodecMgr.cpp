/*
 * Keeps the registered codec factories and routes SDP work to them by encoding name. Building an
 * offer asks every factory in turn, whereas the calls that take an offered format reach only
 * factories whose name equals its encoding name. Factories must be registered before an offer is
 * built, and their order decides the order of formats and payload types.
 */
#include "kqcore/libs/rtpenc/AudioCodecMgr.h"

#include <algorithm>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/rtp/SdpMedia.h"

namespace rtp {

namespace {

// Byte-wise; an absent name matches only an absent one.
bool sameName(const char* a, const char* b) {
  return plat::strCompare(a, b) == 0;
}

}  // namespace

// Adding twice or removing an absent factory changes nothing. Removal only drops the pointer and
// does not delete the factory.
void AudioCodecMgr::registerFactory(AudioCodecFactory* factory, bool add) {
  auto it = std::find(factories_.begin(), factories_.end(), factory);
  if (add && it == factories_.end())
    factories_.push_back(factory);
  else if (!add && it != factories_.end())
    factories_.erase(it);
}

AudioCodecFactory* AudioCodecMgr::lookUp(const char* encodingName) const {
  for (AudioCodecFactory* f : factories_)
    if (sameName(f->name(), encodingName)) return f;
  return nullptr;
}

AudioCodecFactory* AudioCodecMgr::findFactory(const char* encodingName) const {
  AudioCodecFactory* f = lookUp(encodingName);
  if (!f) {
    plat::ExceptionFmt e("AudioCodec %s not registered", encodingName ? encodingName : "(null)");
    e.setType("BadAudioCodec");
    throw e;
  }
  return f;
}

// Returns the first good match in the order of `media`, as a pointer into its list, so it lasts
// only while that list is unchanged. Formats merely accepted are passed over.
const MediaFormat* AudioCodecMgr::bestFormat(const SdpMedia& media,
                                             const aud::AudioFormat& capture) const {
  for (const MediaFormat& mf : media.formats) {
    AudioCodecFactory* f = lookUp(mf.encodingName);
    if (!f) continue;
    // Reset for each format, because a codec may accept without setting it.
    bool good = false;
    if (f->info()->acceptFormat(mf, nullptr, &capture, &good) && good) return &mf;
  }
  return nullptr;
}

void AudioCodecMgr::addFormats(SdpMedia& media, int& nextPayloadType,
                               const aud::AudioFormat* capture) {
  PLAT_ASSERT_THROW(haveFactories());
  for (AudioCodecFactory* f : factories_) f->info()->addFormats(media, nextPayloadType, capture);
}

void AudioCodecMgr::addFormat(const MediaFormat& offered, SdpMedia& media, int& nextPayloadType) {
  // There is no early exit: two factories of the same name would each add a format.
  for (AudioCodecFactory* f : factories_)
    if (sameName(f->name(), offered.encodingName))
      f->info()->addFormat(offered, media, nextPayloadType);
}

bool AudioCodecMgr::acceptFormat(const MediaFormat& offered, MediaFormat* answer,
                                 const aud::AudioFormat* capture, bool* goodMatch) {
  // A refusal does not end the search, so a later factory of the same name may still accept.
  for (AudioCodecFactory* f : factories_)
    if (sameName(f->name(), offered.encodingName) &&
        f->info()->acceptFormat(offered, answer, capture, goodMatch))
      return true;
  return false;
}

AudioEncoderMgr& AudioEncoderMgr::instance() {
  static AudioEncoderMgr mgr;
  return mgr;
}

}  // namespace rtp
