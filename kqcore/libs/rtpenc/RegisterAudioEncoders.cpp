/*
 * Registers the Opus and the 16- and 24-bit PCM encoder factories, which are function-local
 * statics so that the registered pointers outlive the call.
 */
#include "kqcore/libs/rtpenc/AudioCodecMgr.h"
#include "kqcore/libs/rtpenc/AudioEncoderOpus.h"
#include "kqcore/libs/rtpenc/AudioEncoderPcm.h"

namespace rtp {

void registerAudioEncoders() {
  static AudioEncoderFactoryOpus opus;
  static AudioEncoderFactoryPcm l16(16);
  static AudioEncoderFactoryPcm l24(24);
  AudioEncoderMgr& mgr = AudioEncoderMgr::instance();
  mgr.registerFactory(&opus, true);
  mgr.registerFactory(&l16, true);
  mgr.registerFactory(&l24, true);
}

}  // namespace rtp
