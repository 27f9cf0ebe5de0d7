/*
 * Streams PCM frames to disk behind a 44-byte header that is written twice. The constructor writes
 * it with zero sizes to reserve the space, write() appends converted samples and counts frames,
 * and close() rewrites it from that count. Every step shares file_, and a null file_ means closed.
 */
#include "tools/refviewer/WavWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kqcore/base/plat/Exception.h"

namespace refviewer {
namespace {

// Keeps only the low 16 bits of v; le32 builds on it, so 0x12345678 comes out as 78 56 34 12.
void le16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

void le32(std::vector<uint8_t>& b, uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}

// The RIFF size field counts everything after its own 8 bytes.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (WavWriter::kHeaderBytes - 8);

}  // namespace

WavWriter::WavWriter(const std::string& path, uint32_t rate, uint16_t channels, uint16_t bits)
    : path_(path), rate_(rate), channels_(channels), bits_(bits) {
  if (rate == 0 || channels == 0 || (bits != 16 && bits != 24))
    throw plat::Exception(0, "no WAV form for %u Hz, %u channels, %u bits", rate,
                          unsigned(channels), unsigned(bits));
  file_ = fopen(path.c_str(), "wb");
  if (!file_) throw plat::Exception(0, "cannot write %s: %s", path.c_str(), strerror(errno));
  writeHeader();
}

WavWriter::~WavWriter() {
  if (!file_) return;
  try {
    // An exception leaving a destructor would end the program, so the failure stops here.
    close();
  } catch (const plat::Exception&) {
    // The owner that wants to know calls close() itself.
  }
}

void WavWriter::writeHeader() {
  uint32_t frameBytes = uint32_t(channels_) * (bits_ / 8);
  // Fits 32 bits because write() caps frames_ by kMaxDataBytes.
  uint32_t dataBytes = uint32_t(frames_ * frameBytes);
  std::vector<uint8_t> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  le32(h, kHeaderBytes - 8 + dataBytes);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  le32(h, 16);
  le16(h, 1);  // integer PCM
  le16(h, channels_);
  le32(h, rate_);
  le32(h, rate_ * frameBytes);
  le16(h, frameBytes);
  le16(h, bits_);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  le32(h, dataBytes);
  if (fseek(file_, 0, SEEK_SET) != 0 || fwrite(h.data(), 1, h.size(), file_) != h.size())
    throw plat::Exception(0, "cannot write %s: %s", path_.c_str(), strerror(errno));
}

void WavWriter::write(const std::vector<int32_t>& samples) {
  if (!file_) throw plat::Exception(0, "%s is closed", path_.c_str());
  uint64_t frames = samples.size() / channels_;
  uint64_t frameBytes = uint64_t(channels_) * (bits_ / 8);
  // The division rounds down to whole frames: 16-bit stereo gets 4294967259 / 4 = 1073741814.
  // frames_ never passes that, so the subtraction cannot wrap.
  uint64_t room = kMaxDataBytes / frameBytes - frames_;
  uint64_t take = std::min(frames, room);
  dropped_ += frames - take;
  if (take == 0) return;
  buf_.clear();
  size_t width = bits_ / 8;
  // At 16 bits 0x12345678 becomes 0x1234, stored as 34 12; the low bits are cut, not rounded.
  for (size_t i = 0; i < take * channels_; i++) {
    // Little-endian, the top `bits` of the sample.
    uint32_t v = uint32_t(samples[i]) >> (32 - bits_);
    for (size_t b = 0; b < width; b++) buf_.push_back(uint8_t(v >> (8 * b)));
  }
  if (fseek(file_, 0, SEEK_END) != 0 || fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size())
    throw plat::Exception(0, "cannot write %s: %s", path_.c_str(), strerror(errno));
  frames_ += take;
}

void WavWriter::close() {
  if (!file_) return;
  FILE* f = file_;
  bool ok = true;
  try {
    writeHeader();
  } catch (const plat::Exception&) {
    ok = false;
  }
  // Cleared whatever happened, so that a later close() or the destructor does not close the file
  // again.
  file_ = nullptr;
  // Buffered data may reach the disk only here, so its result counts too.
  if (fclose(f) != 0) ok = false;
  if (!ok) throw plat::Exception(0, "cannot write %s", path_.c_str());
}

}  // namespace refviewer
