/*
 * Validates, describes and serializes PCM formats, and works on the sample blocks they describe.
 * Functions that interpret samples first reduce coding and depth to one SampleKind; dispatch then
 * runs a body compiled for that kind, so a loop inside it does not choose again for each sample. A
 * format is built from the layout table by setChannels, or taken from a stream by read, which
 * validates before it assigns. When coding and depth do not match, the queries isSilent and
 * channelRms return a plain result, while the functions that convert samples assert.
 */
#include "kqcore/libs/aud/AudioFormat.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/aud/SampleKind.h"

namespace aud {

using detail::dispatch;
using detail::SampleKind;
using detail::sampleKind;

namespace {

using P = ChannelPosition;

// Row n - 1 is the layout of n channels, and its unlisted entries are zero. The order is not
// uniform: with three channels FrontCentre comes last, with four it comes second.
constexpr ChannelPosition kLayouts[kMaxStandardChannels][kMaxStandardChannels] = {
    {P::FrontCentre},
    {P::FrontLeft, P::FrontRight},
    {P::FrontLeft, P::FrontRight, P::FrontCentre},
    {P::FrontLeft, P::FrontCentre, P::FrontRight, P::RearCentre},
    {P::FrontLeft, P::FrontRight, P::FrontCentre, P::RearLeft, P::RearRight},
    {P::FrontLeft, P::FrontLeftCentre, P::FrontCentre, P::FrontRight, P::FrontRightCentre,
     P::RearCentre},
};

// Must stay ascending, because standardSampleRateAtLeast returns the first entry that is large
// enough.
constexpr int kStandardRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};

// A float sample at most this loud is inaudible: about 1.5 steps of 16 bits.
constexpr float kSilenceLimit = 4.578e-5f;

constexpr int kMeterWidth = 15;

AudioFormat makeFormat(uint32_t rate, int channels) {
  AudioFormat f;
  f.sampleRate = rate;
  f.setChannels(channels);
  f.depth = 16;
  f.coding = SampleCoding::IntBigEndian;
  return f;
}

// Local to this file, so callers elsewhere catch plat::Exception and recognise this case by its
// type string.
class BadAudioChannels : public plat::Exception {
 public:
  BadAudioChannels() : plat::Exception("Invalid channel count") { setType("BadAudioChannels"); }
};

}  // namespace

namespace detail {
void badCodingDepth(const AudioFormat& f) {
  PLAT_ASSERT_MSG(false, "Bad coding/depth %d/%d", int(f.coding), int(f.depth));
  // Relies on the assertion not returning. The fallback in readSample has no return statement and
  // depends on this too.
  __builtin_unreachable();
}
}  // namespace detail

void FormatText::append(const char* text) {
  // The text goes in as an argument, so a percent sign in it is copied literally.
  appendf("%s", text);
}

void FormatText::appendf(const char* format, ...) {
  // Counts the terminator: at length 127 the room is 1 and nothing more fits.
  int room = kSize - len_;
  if (room <= 1) return;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text_ + len_, size_t(room), format, args);
  va_end(args);
  if (n < 0) {
    // Output may have been partly written before the error; this restores the text as it was
    // before the call.
    text_[len_] = '\0';
    return;
  }
  // n leaves out the terminator, so n equal to room already means that the last byte was cut.
  if (n < room) {
    len_ += n;
    return;
  }
  // Cut: drop a character that lost its last bytes.
  int end = kSize - 1;
  const char* cut = text_ + end;
  const char* last = cut;
  // The search stops at len_, so text from earlier calls is never shortened. With 126 bytes
  // present, a 2-byte character leaves only its first byte at index 126; that is not valid UTF-8,
  // so end becomes 126.
  plat::utf8BackToCharStart(&last, text_ + len_);
  if (last < cut && !plat::isValidUtf8(last, cut)) end = int(last - text_);
  text_[end] = '\0';
  len_ = end;
}

const ChannelPosition* standardLayout(int channels) {
  if (channels < 1 || channels > kMaxStandardChannels) return nullptr;
  return kLayouts[channels - 1];
}

bool AudioFormat::isValid() const {
  // Rates from 0x80000000 up turn negative here and are refused, so a valid rate also fits an int.
  if (int32_t(sampleRate) < 1) return false;
  // Must precede the loop, which would otherwise read past positions.
  if (channels < 1 || channels > uint32_t(kMaxChannels)) return false;
  bool seen[kMaxPositionCode + 1] = {};
  for (uint32_t i = 0; i < channels; i++) {
    int code = int(positions[i]);
    // None may repeat; each real speaker may occur once.
    if (code == 0) continue;
    // The range test comes first because it guards the index into seen.
    if (code > kMaxPositionCode || seen[code]) return false;
    seen[code] = true;
  }
  return sampleKind(*this) != SampleKind::Bad;
}

bool AudioFormat::equalChannels(const AudioFormat& other) const {
  if (channels != other.channels) return false;
  // channels is a public field and may exceed the array, so the comparison is bounded. Positions
  // are one byte each, which makes the count a byte count.
  uint32_t n = channels < uint32_t(kMaxChannels) ? channels : uint32_t(kMaxChannels);
  return std::memcmp(positions, other.positions, n) == 0;
}

void AudioFormat::setChannels(int n) {
  const ChannelPosition* layout = standardLayout(n);
  // standardLayout gives null outside 1 to 6, and the copy below needs a real row.
  PLAT_ASSERT(layout);
  channels = uint32_t(n);
  // operator== compares the whole array, so going from six channels to two must not leave old
  // positions behind.
  std::memset(positions, 0, sizeof positions);
  std::memcpy(positions, layout, size_t(n));
}

void AudioFormat::describe(FormatText& text) const {
  // For one or two channels the count alone decides; a SideLeft and SideRight pair is still
  // "stereo".
  if (channels == 1) {
    text.append("mono ");
  } else if (channels == 2) {
    text.append("stereo ");
  } else {
    int front = 0, side = 0, rear = 0;
    uint32_t n = channels < uint32_t(kMaxChannels) ? channels : uint32_t(kMaxChannels);
    for (uint32_t i = 0; i < n; i++) {
      int code = int(positions[i]);
      // Codes 1 to 5 are front, 6 and 7 side, 8 to 10 rear. None falls in no group but still
      // counts in the printed channel number.
      if (code >= 1 && code <= 5) front++;
      if (code == 6 || code == 7) side++;
      if (code >= 8 && code <= 10) rear++;
    }
    const char* word = "unknown";
    // The order matters: two front and two rear channels would also pass the surround test below.
    if (channels == 4 && front == 2 && rear == 2)
      word = "quadriphonic";
    else if (side == 0 && rear == 0 && front >= 2)
      word = "stereo";
    else if (rear >= 1 && front >= 1)
      word = "surround";
    else if (side >= 1 && front >= 1)
      word = "side";
    text.appendf("%d.0 %s ", int(channels), word);
  }
  text.appendf("%d-bit %s %dHz", int(depth), coding == SampleCoding::Float ? "float" : "int",
               int(sampleRate));
}

void AudioFormat::read(rdr::InStream& in) {
  // Filled separately, so an exception part way through leaves this format unchanged.
  AudioFormat f;
  f.sampleRate = in.readU32();
  f.channels = in.readU8();
  // The count byte can be as high as 255, while positions has 12 entries, so this check cannot
  // wait for isValid.
  if (f.channels > uint32_t(kMaxChannels))
    throw plat::ExceptionFmt("Audio format with %d channels", int(f.channels));
  for (uint32_t i = 0; i < f.channels; i++) f.positions[i] = ChannelPosition(in.readU8());
  f.depth = in.readU8();
  f.coding = SampleCoding(in.readU8());
  if (!f.isValid()) throw plat::Exception("Invalid audio format");
  *this = f;
}

// A valid format of n channels takes 7 + n bytes, for example 10 for three channels.
void AudioFormat::write(rdr::OutStream& out) const {
  out.writeU32(sampleRate);
  out.writeU8(uint8_t(channels));
  for (uint32_t i = 0; i < channels && i < uint32_t(kMaxChannels); i++)
    out.writeU8(uint8_t(positions[i]));
  out.writeU8(uint8_t(depth));
  out.writeU8(uint8_t(coding));
}

const AudioFormat& AudioFormat::defaultFormat() {
  // Built on the first call, with initialization that C++ makes thread-safe; later calls return
  // the same object.
  static const AudioFormat f = makeFormat(48000, 2);
  return f;
}

const AudioFormat& AudioFormat::mono48k() {
  static const AudioFormat f = makeFormat(48000, 1);
  return f;
}

const AudioFormat& AudioFormat::stereo44k() {
  static const AudioFormat f = makeFormat(44100, 2);
  return f;
}

bool isStandardSampleRate(int rate) {
  for (int r : kStandardRates)
    if (r == rate) return true;
  return false;
}

int standardSampleRateAtLeast(int rate) {
  for (int r : kStandardRates)
    if (r >= rate) return r;
  // Above the highest rate the result is lower than the request: 96000 gives 48000, whereas 12000
  // gives 16000 from the loop.
  return 48000;
}

bool parseChannelCount(int& out, const char* text) {
  if (!text) return false;
  const char* p = text;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  // A digit must follow the optional sign, which refuses empty text, leading spaces and a lone
  // sign; "+2" is accepted.
  if (*p < '0' || *p > '9') return false;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value is at most 0x7fffffff before the next multiplication and
    // cannot overflow, however long the text.
    if (value > 0x7fffffffLL) return false;
  }
  if (*p) return false;
  if (negative) value = -value;
  if (value < 1 || value > kMaxStandardChannels) return false;
  out = int(value);
  return true;
}

int parseChannelCountOrThrow(const char* text) {
  int n = 0;
  if (!parseChannelCount(n, text)) throw BadAudioChannels();
  return n;
}

bool isSilent(const AudioFormat& format, const void* data, int frames) {
  if (frames <= 0) return true;
  const auto* p = static_cast<const unsigned char*>(data);
  size_t samples = size_t(frames) * format.channels;
  switch (sampleKind(format)) {
    // Integer samples are silent only if every byte is zero, so byte order does not matter and
    // even the smallest step counts as sound.
    case SampleKind::S16BE:
    case SampleKind::S16LE:
    case SampleKind::S24BE:
    case SampleKind::S24LE: {
      size_t bytes = samples * (format.depth / 8);
      for (size_t i = 0; i < bytes; i++)
        if (p[i]) return false;
      return true;
    }
    case SampleKind::F32:
      for (size_t i = 0; i < samples; i++) {
        float v = detail::load<SampleKind::F32>(p + 4 * i);
        // Written as a negation so that NaN, which fails every comparison, counts as sound.
        if (!(std::fabs(v) <= kSilenceLimit)) return false;
      }
      return true;
    case SampleKind::Bad:
      break;
  }
  return false;
}

float channelRms(const AudioFormat& format, const void* data, int frames, int channel) {
  if (frames <= 0 || channel < 0 || uint32_t(channel) >= format.channels) return 0.0f;
  const auto* base = static_cast<const unsigned char*>(data);
  return dispatch(
      sampleKind(format),
      [&]<SampleKind K>() {
        // Distance from one sample of this channel to its next. In 24-bit stereo the stride is 6
        // bytes and channel 1 starts at byte 3.
        const int stride = detail::kBytes<K> * int(format.channels);
        const unsigned char* p = base + detail::kBytes<K> * channel;
        double sum = 0;
        for (int i = 0; i < frames; i++, p += stride) {
          double v = detail::load<K>(p);
          sum += v * v;
        }
        return float(std::sqrt(sum / frames));
      },
      [] { return 0.0f; });
}

void printLevelMeter(const AudioFormat& format, const void* data, int frames) {
  // At most 12 * 16 + 1 = 193 bytes are used. The line has no terminator, since fwrite is given
  // its length.
  char line[kMaxChannels * (kMeterWidth + 1) + 2];
  int len = 0;
  uint32_t n = format.channels < uint32_t(kMaxChannels) ? format.channels : uint32_t(kMaxChannels);
  for (uint32_t c = 0; c < n; c++) {
    // The bar is full from an RMS of 0.5, as 0.5 * 30 = 15; an RMS of 0.25 gives 7.5 and shows 7
    // marks.
    float level = channelRms(format, data, frames, int(c)) * 30.0f;
    int v = level >= float(kMeterWidth) ? kMeterWidth : int(level);
    for (int i = 0; i < kMeterWidth; i++) line[len++] = i < v ? '=' : ' ';
    line[len++] = '|';
  }
  // Returns the cursor to the line start, so the next meter overwrites this one.
  line[len++] = '\r';
  std::fwrite(line, 1, size_t(len), stderr);
  std::fflush(stderr);
}

float readSample(const AudioFormat& format, const unsigned char*& p) {
  return dispatch(
      sampleKind(format),
      [&]<SampleKind K>() {
        float v = detail::load<K>(p);
        p += detail::kBytes<K>;
        return v;
      },
      [&]() -> float { detail::badCodingDepth(format); });
}

void writeSample(const AudioFormat& format, unsigned char*& p, float value) {
  dispatch(
      sampleKind(format),
      [&]<SampleKind K>() {
        detail::store<K>(p, value);
        p += detail::kBytes<K>;
      },
      [&] { detail::badCodingDepth(format); });
}

void fillSilence(const AudioFormat& format, void* buffer, int frames) {
  if (frames <= 0) return;
  // Widened before multiplying, so a large block does not overflow int.
  std::memset(buffer, 0, size_t(frames) * size_t(format.frameBytes()));
}

void readChannelFromStream(const AudioFormat& format, void* buffer, int frames, rdr::InStream& in,
                           int channel, float gain) {
  if (frames <= 0) return;
  PLAT_ASSERT(channel >= 0 && uint32_t(channel) < format.channels);
  auto* base = static_cast<unsigned char*>(buffer);
  dispatch(
      sampleKind(format),
      [&]<SampleKind K>() {
        const int stride = detail::kBytes<K> * int(format.channels);
        unsigned char* p = base + detail::kBytes<K> * channel;
        // Callers must allow for the stream not advancing here. Only this channel's bytes are
        // cleared; the others in each frame stay as they were.
        if (std::fabs(gain) < 0.005f) {
          for (int i = 0; i < frames; i++, p += stride) std::memset(p, 0, detail::kBytes<K>);
          return;
        }
        for (int i = 0; i < frames; i++, p += stride) {
          // The cast restores the sign: 0x8000 becomes -32768 and so -1.0, and 0x4000 becomes 0.5,
          // each before gain. A gain above 1 can take the value outside the nominal range before
          // it reaches store.
          float v = float(int16_t(in.readU16())) * (1.0f / 32768.0f) * gain;
          detail::store<K>(p, v);
        }
      },
      [&] { detail::badCodingDepth(format); });
}

}  // namespace aud
