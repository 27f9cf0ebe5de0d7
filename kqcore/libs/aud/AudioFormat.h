// The PCM block format that every producer and consumer of audio exchanges,
// and the sample-level operations on blocks in such a format.
//
// A block of N frames is interleaved: frame after frame, each frame one
// sample per channel in channel order. A sample takes (depth + 7) / 8 bytes.
#pragma once

#include <cstdint>

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace aud {

enum class SampleCoding : uint32_t {
  // Signed two's complement, most significant byte first.
  IntBigEndian = 0,
  // Signed two's complement, least significant byte first.
  IntLittleEndian = 1,
  // IEEE 754 single precision in host order, nominally -1.0 to 1.0.
  Float = 2,
};

// The speaker a channel feeds.
enum class ChannelPosition : uint8_t {
  None = 0,  // no position (a low-frequency channel, for example)
  FrontLeft = 1,
  FrontLeftCentre = 2,
  FrontCentre = 3,
  FrontRightCentre = 4,
  FrontRight = 5,
  SideLeft = 6,
  SideRight = 7,
  RearLeft = 8,
  RearCentre = 9,
  RearRight = 10,
};

constexpr int kMaxChannels = 12;
constexpr int kMaxStandardChannels = 6;
constexpr int kMaxPositionCode = 10;

// A bounded text of at most 127 bytes to which descriptions are appended;
// appending truncates on a UTF-8 character boundary.
class FormatText {
 public:
  static constexpr int kSize = 128;

  FormatText() noexcept { text_[0] = '\0'; }
  const char* c_str() const noexcept { return text_; }
  int length() const noexcept { return len_; }
  void append(const char* text);
  void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  char text_[kSize];
  int len_ = 0;
};

// A plain value, compared field by field.
struct AudioFormat {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  // One per channel; entries at and beyond `channels` mean nothing and are
  // zero in formats built by this library.
  ChannelPosition positions[kMaxChannels] = {};
  // 16 or 24 for the integer codings, 32 for Float.
  uint32_t depth = 0;
  SampleCoding coding = SampleCoding::IntBigEndian;

  bool operator==(const AudioFormat&) const = default;

  // Rate, channel count, distinct positions, coding and depth make sense.
  bool isValid() const;
  // Same channel count and the same positions of those channels.
  bool equalChannels(const AudioFormat& other) const;
  // `n` channels (1 to 6) in the standard layout; later positions zeroed.
  void setChannels(int n);
  // Appends e.g. "stereo 16-bit int 48000Hz"; for formats that are valid.
  void describe(FormatText& text) const;

  int sampleBytes() const { return int(depth + 7) / 8; }
  int frameBytes() const { return int(channels) * sampleBytes(); }

  // Stream form, big-endian: u32 rate, u8 channels, one u8 position per
  // channel, u8 depth, u8 coding. Reading a format that is not valid throws
  // plat::Exception and leaves this one unchanged.
  void read(rdr::InStream& in);
  void write(rdr::OutStream& out) const;

  // The variant of a valid format that encoders take: at most 6 channels in
  // a standard layout that still feeds as many speakers, and a standard
  // rate. Defined with the converter.
  static AudioFormat withStandardLayout(const AudioFormat& format);

  // 48000 Hz stereo 16-bit big-endian: what a consumer is told when no
  // capture has reported a format.
  static const AudioFormat& defaultFormat();
  // 48000 Hz mono 16-bit big-endian.
  static const AudioFormat& mono48k();
  // 44100 Hz stereo 16-bit big-endian.
  static const AudioFormat& stereo44k();
};

// The standard layout of 1 to 6 channels (the default orders of RFC 3551
// section 4.1); null for other counts.
const ChannelPosition* standardLayout(int channels);

// 8000, 11025, 16000, 22050, 24000, 32000, 44100 or 48000.
bool isStandardSampleRate(int rate);
// The smallest standard rate up to 44100 that is at least `rate`, else 48000.
int standardSampleRateAtLeast(int rate);

// The whole text a decimal 1 to 6: stores it in `out` and returns true;
// otherwise false and `out` untouched.
bool parseChannelCount(int& out, const char* text);
// The same; failure throws plat::Exception "Invalid channel count" of type
// "BadAudioChannels".
int parseChannelCountOrThrow(const char* text);

// No audible sample in the block (an empty block is silent).
bool isSilent(const AudioFormat& format, const void* data, int frames);
// Root mean square of one channel's samples, nominal range 0 to 1; 0 for an
// empty block or a format whose coding and depth are not valid.
float channelRms(const AudioFormat& format, const void* data, int frames, int channel);
// One line of bars, one per channel, ended by a carriage return, to stderr.
void printLevelMeter(const AudioFormat& format, const void* data, int frames);

// One sample, advancing the pointer by its size. A coding and depth pair that
// is not valid is a fatal assertion.
float readSample(const AudioFormat& format, const unsigned char*& p);
void writeSample(const AudioFormat& format, unsigned char*& p, float value);
// Zero bytes for `frames` frames: silence in every coding.
void fillSilence(const AudioFormat& format, void* buffer, int frames);
// Reads one big-endian 16-bit sample per frame from `in` and writes it, times
// `gain`, into `channel` of each frame; a gain below 0.005 in magnitude
// writes silence and reads nothing.
void readChannelFromStream(const AudioFormat& format, void* buffer, int frames, rdr::InStream& in,
                           int channel, float gain);

}  // namespace aud
