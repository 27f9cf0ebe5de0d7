/*
 * Records from a PulseAudio server. The constructor does the whole setup in order: find the server
 * and cookie, connect, choose the source, derive the block format, open the corked stream, then
 * announce the format. After that the event loop drives everything: a readable stream wakes the
 * fragment reader, which fetches data back through peek and drop and delivers it to the callback.
 * Failures during setup are thrown, while a connection or stream lost later is reported through
 * captureFailed.
 */
#include "kqcore/libs/aud/unix/AudioCapturePulse.h"

#include <cstdint>

#include "kqcore/base/os/User.h"
#include "kqcore/libs/aud/unix/PulseDiscovery.h"
#include "kqcore/libs/aud/unix/PulseException.h"
#include "kqcore/libs/aud/unix/PulseUserAccess.h"

namespace aud {

using namespace pulselib;

namespace {

// Mono counts as FrontCentre, so the downmix rules can spread it over left and right. A channel
// that ends up as None is kept in the blocks but has no place in a mix.
ChannelPosition positionFromPulse(int code) {
  switch (code) {
    case kPositionMono:
      return ChannelPosition::FrontCentre;
    case kPositionFrontLeft:
      return ChannelPosition::FrontLeft;
    case kPositionFrontRight:
      return ChannelPosition::FrontRight;
    case kPositionFrontCenter:
      return ChannelPosition::FrontCentre;
    case kPositionRearCenter:
      return ChannelPosition::RearCentre;
    case kPositionRearLeft:
      return ChannelPosition::RearLeft;
    case kPositionRearRight:
      return ChannelPosition::RearRight;
    case kPositionFrontLeftOfCenter:
      return ChannelPosition::FrontLeftCentre;
    case kPositionFrontRightOfCenter:
      return ChannelPosition::FrontRightCentre;
    case kPositionSideLeft:
      return ChannelPosition::SideLeft;
    case kPositionSideRight:
      return ChannelPosition::SideRight;
    default:
      return ChannelPosition::None;  // low frequency, auxiliary, top
  }
}

// Bytes of `ms` milliseconds; negative: the library's default.
uint32_t bufferBytes(int ms, const AudioFormat& f) {
  if (ms < 0) return 0xFFFFFFFFu;
  // 10 ms at 48000 Hz with 4-byte frames gives 1920 bytes. The product is taken in 64 bits because
  // long buffers of wide formats pass 32 bits before the division.
  return uint32_t(int64_t(ms) * int64_t(f.sampleRate) * int64_t(f.frameBytes()) / 1000);
}

// Printing a null pointer with %s is undefined, so the log gets a visible word instead.
const char* orNull(const plat::String& s) {
  return s.isNull() ? "<null>" : s.c_str();
}

}  // namespace

// Changes its arguments as well as returning the format, because the stream is later opened with
// them and must deliver exactly what the format describes. Channels are therefore limited first,
// and the positions read afterwards.
AudioFormat formatFromPulse(SampleFormat& sample, ChannelMap& map) {
  AudioFormat f;
  // Stands for the little-endian integer cases and for the fallback; the other cases overwrite it.
  f.coding = SampleCoding::IntLittleEndian;
  if (sample.channels > kMaxChannels) sample.channels = kMaxChannels;
  // The stream refuses a map with more channels than its samples.
  if (map.channels > sample.channels) map.channels = sample.channels;
  f.sampleRate = sample.rate;
  f.channels = sample.channels;
  for (int i = 0; i < int(f.channels); i++)
    f.positions[i] = i < map.channels ? positionFromPulse(map.map[i]) : ChannelPosition::None;
  switch (sample.format) {
    case kSampleS16le:
      f.depth = 16;
      break;
    case kSampleS16be:
      f.depth = 16;
      f.coding = SampleCoding::IntBigEndian;
      break;
    case kSampleFloat32le:
      f.depth = 32;
      f.coding = SampleCoding::Float;
      break;
    case kSampleS24le:
      f.depth = 24;
      break;
    case kSampleS24be:
      f.depth = 24;
      f.coding = SampleCoding::IntBigEndian;
      break;
    default:
      f.depth = 16;
      sample.format = kSampleS16le;
      break;
  }
  return f;
}

AudioCapturePulse::AudioCapturePulse(const PulseCaptureParams& params,
                                     AudioCaptureCallback* callback, int targetMs, int maxMs,
                                     const char* name)
    : callback_(callback) {
  plat::LogSrc& log = audioCapturePulseLog();
  format_.coding = SampleCoding::IntLittleEndian;

  plat::String server, cookie;
  PulseOwner owner{0, kNoGid};
  bool forUser = params.desktopUid != -1;
  if (forUser) {
    // The desktop user's own environment, with the account's home: never
    // this process's.
    plat::StringMap env = params.environment;
    os::UserInfo user;
    os::lookupUser(user, uid_t(params.desktopUid));
    env[plat::String("HOME")] = plat::String(user.pw.pw_dir);
    // Both searches work from env, so HOME has to be replaced before them.
    cookie = findPulseCookie(env);
    server = findPulseSocket(env, uid_t(params.desktopUid));
    owner = {uid_t(params.desktopUid), user.pw.pw_gid};
    log.debug("User %d, connecting to '%s' with cookie '%s'", params.desktopUid, server.c_str(),
              cookie.c_str());
  }

  PulseProplist props = makePulseProplist(params.iconName.get());
  context_ = PulseContext::connect(mainloop_, props.get(), this, server.get(), cookie.get(),
                                   params.hideDisplay, forUser ? &owner : nullptr);

  PulseSourceInfo source = chooseSource(params);
  format_ = formatFromPulse(source.sampleFormat, source.channelMap);

  // The role is added only now, after the connection was made with the same list, and goes with
  // the stream.
  setPulseMediaRole(props.get());
  stream_ = std::make_unique<PulseStream>(*context_, name, source.sampleFormat, &source.channelMap,
                                          props.get());

  // maxMs limits the whole buffer and targetMs sets the fragment size. The three zeros are
  // playback values, which a record stream ignores.
  BufferAttr attr{bufferBytes(maxMs, format_), 0, 0, 0, bufferBytes(targetMs, format_)};
  // Without a latency of its own the device may run at its largest one
  // (seconds for an idle output) and hand the monitor more at once than the
  // buffer holds: the rest would be lost.
  int r =
      pa_stream_connect_record()(stream_->get(), source.name.get(), &attr,
                                 kStreamStartCorked | kStreamAdjustLatency | kStreamStartUnmuted);
  if (r != 0) throw PulseError("pa_stream_connect_record", r);
  stream_->waitReady();
  // The reader must exist before the read callback is set, since streamReadable uses it unchecked.
  // The state callback also waits until the stream is ready, so a stream that fails earlier
  // surfaces as an exception.
  reader_ = std::make_unique<PulseFragmentReader>(callback_, format_.frameBytes());
  stream_->setStateCallback(this);
  stream_->setReadCallback(this);

  log.info(
      "Started capture from %s",
      plat::String::format("%s (%s)", orNull(source.description), orNull(source.name)).c_str());
  FormatText text;
  format_.describe(text);
  const char* serverName = pa_context_get_server()(context_->get());
  log.info("Format %s server %s", text.c_str(), serverName ? serverName : "<null>");

  // Comes last, so a constructor that throws has announced no format.
  callback_->formatChanged(format_);
}

AudioCapturePulse::~AudioCapturePulse() = default;

// An empty device becomes the server's default sink or source, depending on the direction. For
// output the name is looked up among the sinks and replaced by that sink's monitor, so naming an
// input source while capturing output fails as an unknown sink.
PulseSourceInfo AudioCapturePulse::chooseSource(const PulseCaptureParams& params) {
  plat::String text = params.device;
  if (text.empty()) {
    PulseServerInfo info = context_->getServerInfo();
    text = params.captureOutput ? info.defaultSinkName : info.defaultSourceName;
    if (text.empty()) throw plat::Exception("No default PulseAudio device");
  }
  if (params.captureOutput) text = context_->getSinkInfo(text).monitorSourceName;
  return context_->getSourceInfo(text);
}

void AudioCapturePulse::setPaused(bool paused) {
  // paused_ starts as true to match the corked start, so pausing a new capture does nothing.
  if (paused == paused_) return;
  pa_operation* op = pa_stream_cork()(stream_->get(), paused ? 1 : 0, nullptr, nullptr);
  if (!op) throw PulseError("pa_stream_cork", pa_context_errno()(context_->get()));
  // Only the reference is given up; the request itself goes on. Nothing waits for the server, so
  // paused_ holds what was last asked for, and it stays unchanged when the request fails.
  pa_operation_unref()(op);
  paused_ = paused;
}

void AudioCapturePulse::contextStateChanged(PulseContext* context) {
  audioCapturePulseLog().debug("Connection failed (state %d)", context->state());
  callback_->captureFailed();
}

// Reported just like a lost connection; only the log tells the two apart.
void AudioCapturePulse::streamStateChanged(PulseStream* stream) {
  audioCapturePulseLog().debug("Stream failed (state %d)", stream->state());
  callback_->captureFailed();
}

// The byte count isn't needed: the reader asks this object for the data through peek and drop.
void AudioCapturePulse::streamReadable(PulseStream*, size_t) {
  reader_->readOne(*this);
}

PulseStream::Fragment AudioCapturePulse::peek() {
  return stream_->peek();
}

void AudioCapturePulse::drop() {
  stream_->drop();
}

}  // namespace aud
