// The viewer's received audio as a WAV file (-audiowav): PCM of 16 or 24
// bits, the sizes in the header filled in when the file is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace refviewer {

class WavWriter {
 public:
  // Creates (or truncates) the file with a header for no data yet. Throws
  // plat::Exception when the file cannot be written or the format has no
  // WAV form (a rate or channel count of 0, a depth other than 16 or 24).
  WavWriter(const std::string& path, uint32_t rate, uint16_t channels, uint16_t bits);
  // Closes without reporting a failure; call close() to learn of it.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Interleaved full-range 32-bit samples, a whole number of frames, cut
  // to the file's depth. Frames past the 4 GiB that a WAV file can hold
  // are dropped and counted. Throws plat::Exception when the write fails.
  void write(const std::vector<int32_t>& samples);
  // Writes the sizes into the header and closes the file; throws
  // plat::Exception when that fails.
  void close();

  uint64_t frames() const noexcept { return frames_; }
  uint64_t droppedFrames() const noexcept { return dropped_; }

  static constexpr uint32_t kHeaderBytes = 44;

 private:
  void writeHeader();

  std::string path_;
  FILE* file_ = nullptr;
  uint32_t rate_;
  uint16_t channels_;
  uint16_t bits_;
  uint64_t frames_ = 0;
  uint64_t dropped_ = 0;
  std::vector<uint8_t> buf_;
};

}  // namespace refviewer
