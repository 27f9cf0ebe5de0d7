/*
 * Defines the tuning parameters of the audio packetizers as function-local statics, each built on
 * the first call of its accessor. A namespace-scope constant calls the accessors during static
 * initialisation; asking for a thread-safe getter is enough there, since its initialiser builds
 * the parameter it wraps. All callers share the same objects, as the accessors return references.
 */
#include "kqcore/libs/rtpenc/AudioPacketizer.h"

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace rtp {

namespace {

// Made before main runs, so that the command line can set them.
[[maybe_unused]] const bool packetizerParamsMade =
    (AudioPacketizer::typeParam(), AudioPacketizer::threadsMaxParam(),
     AudioPacketizer::captureTarget(), AudioPacketizer::captureMax(),
     AudioPacketizer::captureMeter(), true);

}  // namespace

plat::StringParameter& AudioPacketizer::typeParam() {
  static plat::StringParameter p("_AudioPacketizerType", "", "Threaded");
  return p;
}

plat::IntParameter& AudioPacketizer::threadsMaxParam() {
  static plat::IntParameter p("_AudioPacketizerThreadsMax", "", 1, false, nullptr, 0, 2147483647);
  return p;
}

plat::IntParameter& AudioPacketizer::captureTargetParam() {
  static plat::IntParameter p("_AudioCaptureTarget",
                              "The duration in milliseconds of audio data to buffer before "
                              "transmitting.",
                              10, true, nullptr, 1, 1000);
  return p;
}

plat::IntParameter& AudioPacketizer::captureMaxParam() {
  static plat::IntParameter p("_AudioCaptureMax",
                              "The maximum duration in milliseconds of audio data to be buffered",
                              500, true, nullptr, 1, 1000);
  return p;
}

// captureTargetParam() runs inside the getter's initialiser, so the parameter is complete before
// the getter is. Statics are destroyed in reverse order of construction, so the parameter also
// outlives the getter that refers to it.
plat::ThreadSafeParamGetter<int>& AudioPacketizer::captureTarget() {
  static plat::ThreadSafeParamGetter<int> g(captureTargetParam());
  return g;
}

plat::ThreadSafeParamGetter<int>& AudioPacketizer::captureMax() {
  static plat::ThreadSafeParamGetter<int> g(captureMaxParam());
  return g;
}

plat::BoolParameter& AudioPacketizer::captureMeterParam() {
  static plat::BoolParameter p("_AudioCaptureMeter", "", false);
  return p;
}

plat::ThreadSafeParamGetter<bool>& AudioPacketizer::captureMeter() {
  static plat::ThreadSafeParamGetter<bool> g(captureMeterParam());
  return g;
}

}  // namespace rtp
