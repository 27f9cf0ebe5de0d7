// Test support for the audio path: synthetic tones, a frequency estimate
// of received samples, crafted RTP audio packets and a reader of the WAV
// files the viewer writes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

#include <opus.h>
#include <cstddef>
#include <string>
#include <vector>

namespace refviewer::audiotest {

// Interleaved frames of a sine of `hz` on every channel, full-range 32-bit
// samples scaled by `level` (0..1).
inline std::vector<int32_t> sine(double hz, int rate, size_t frames, int channels,
                                 double level = 0.5, size_t startFrame = 0) {
  std::vector<int32_t> out;
  out.reserve(frames * size_t(channels));
  for (size_t i = 0; i < frames; i++) {
    double v = level * std::sin(2 * M_PI * hz * double(startFrame + i) / rate);
    for (int c = 0; c < channels; c++) out.push_back(int32_t(std::lround(v * 2147483647.0)));
  }
  return out;
}

// The frequency of one channel from its rising zero crossings, each placed
// between its two samples by linear interpolation: the cycles between the
// first and the last crossing over the time between them. 0 for fewer than
// two crossings.
inline double estimateFrequency(const std::vector<int32_t>& samples, int channels, int channel,
                                int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  size_t frames = samples.size() / size_t(channels);
  for (size_t i = 1; i < frames; i++) {
    double a = samples[(i - 1) * size_t(channels) + size_t(channel)];
    double b = samples[i * size_t(channels) + size_t(channel)];
    if (!(a < 0 && b >= 0)) continue;
    double at = double(i - 1) + (-a) / (b - a);
    if (crossings == 0) first = at;
    last = at;
    crossings++;
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * double(rate) / (last - first);
}

// The root-mean-square level of all samples, as a fraction of full range.
inline double rmsLevel(const std::vector<int32_t>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (int32_t s : samples) sum += (double(s) / 2147483648.0) * (double(s) / 2147483648.0);
  return std::sqrt(sum / double(samples.size()));
}

// A 1 kHz stereo tone at 48 kHz as `count` Opus packets of `frames` frames
// each, as libopus encodes it for a sender; empty when libopus fails.
inline std::vector<std::string> opusTone(size_t frames, int count) {
  std::vector<std::string> out;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK) return out;
  for (int n = 0; n < count; n++) {
    std::vector<int32_t> tone = sine(1000, 48000, frames, 2, 0.5, size_t(n) * frames);
    std::vector<int16_t> pcm;
    for (int32_t s : tone) pcm.push_back(int16_t(s >> 16));
    unsigned char data[1500];
    int len = opus_encode(enc, pcm.data(), int(frames), data, sizeof data);
    if (len <= 0) {
      out.clear();
      break;
    }
    out.emplace_back(reinterpret_cast<char*>(data), size_t(len));
  }
  opus_encoder_destroy(enc);
  return out;
}

// An RTP packet as the server's audio sender writes it.
inline std::string rtpPacket(uint32_t ssrc, int payloadType, uint16_t seq, uint32_t timestamp,
                             bool marker, const std::string& payload) {
  std::string p;
  auto u8 = [&p](uint32_t v) { p.push_back(char(uint8_t(v))); };
  auto u32 = [&u8](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) u8(v >> s);
  };
  u8(0x80);
  u8((marker ? 0x80 : 0) | uint32_t(payloadType));
  u8(seq >> 8);
  u8(seq);
  u32(timestamp);
  u32(ssrc);
  return p + payload;
}

// Full-range samples as network-order PCM of 16 or 24 bits.
inline std::string pcmPayload(const std::vector<int32_t>& samples, int bits) {
  std::string out;
  for (int32_t s : samples)
    for (int shift = 24; shift >= 32 - bits; shift -= 8) out.push_back(char(uint32_t(s) >> shift));
  return out;
}

struct WavFile {
  uint16_t format = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t riffSize = 0;
  uint32_t dataSize = 0;
  // Widened back to full-range 32-bit samples.
  std::vector<int32_t> samples;
  bool ok = false;
};

// Reads the 44-byte header and the data of a plain PCM WAV file.
inline WavFile readWav(const std::string& path) {
  WavFile w;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return w;
  std::vector<uint8_t> b;
  int c;
  while ((c = fgetc(f)) != EOF) b.push_back(uint8_t(c));
  fclose(f);
  if (b.size() < 44) return w;
  auto le = [&b](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + size_t(i)];
    return v;
  };
  if (std::string(b.begin(), b.begin() + 4) != "RIFF" ||
      std::string(b.begin() + 8, b.begin() + 16) != "WAVEfmt " ||
      std::string(b.begin() + 36, b.begin() + 40) != "data")
    return w;
  w.riffSize = le(4, 4);
  w.format = uint16_t(le(20, 2));
  w.channels = uint16_t(le(22, 2));
  w.rate = le(24, 4);
  w.bits = uint16_t(le(34, 2));
  w.dataSize = le(40, 4);
  size_t width = w.bits / 8;
  if (width != 2 && width != 3) return w;
  for (size_t at = 44; at + width <= b.size(); at += width)
    w.samples.push_back(int32_t(le(at, int(width)) << (32 - w.bits)));
  w.ok = w.dataSize == b.size() - 44;
  return w;
}

}  // namespace refviewer::audiotest
