// Test helpers for captures from the test daemon: a tone file, the
// account's own client programs, a consumer that keeps what it is given and
// a frequency estimate of that.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kqcore/libs/aud/AudioFormat.h"
#include "kqcore/libs/aud/AudioSource.h"
#include "kqcore/libs/aud/unix/PulseDaemon_test.h"

namespace aud {

// A 16-bit little-endian stereo WAV file of a sine of `hz`, half full scale.
inline bool writeToneWav(const std::string& path, double hz, int rate, int seconds) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  uint32_t frames = uint32_t(rate * seconds);
  uint32_t dataBytes = frames * 4;
  auto u16 = [f](uint32_t v) {
    fputc(int(v & 0xff), f);
    fputc(int((v >> 8) & 0xff), f);
  };
  auto u32 = [&u16](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  fputs("RIFF", f);
  u32(36 + dataBytes);
  fputs("WAVEfmt ", f);
  u32(16);
  u16(1);  // PCM
  u16(2);
  u32(uint32_t(rate));
  u32(uint32_t(rate) * 4);
  u16(4);
  u16(16);
  fputs("data", f);
  u32(dataBytes);
  for (uint32_t i = 0; i < frames; i++) {
    auto s = uint16_t(int16_t(std::lround(16384 * std::sin(2 * M_PI * hz * i / rate))));
    u16(s);
    u16(s);
  }
  return fclose(f) == 0;
}

// Starts `args` as the daemon's account, with the environment its clients
// use; its output is discarded. The pid, or -1.
inline pid_t startAsAccount(const PulseDaemon& d, const std::vector<std::string>& args) {
  std::vector<std::string> env = {"HOME=" + d.home(), "XDG_RUNTIME_DIR=" + d.runtimeDir(),
                                  "PULSE_SERVER=" + d.server(), "PULSE_COOKIE=" + d.cookiePath(),
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(98);
    if (setgroups(0, nullptr) != 0 || setgid(d.gid()) != 0 || setuid(d.uid()) != 0) _exit(96);
    if (chdir(d.home().c_str()) != 0) _exit(95);
    execve(argv[0], argv.data(), envp.data());
    _exit(97);
  }
  return pid;
}

// Runs `args` as the account to its end: true when it exits with 0.
inline bool runAsAccount(const PulseDaemon& d, const std::vector<std::string>& args) {
  pid_t pid = startAsAccount(d, args);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Stops a child started above by its pid.
inline void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Keeps the formats, the first channel of every audible block as floats and
// the positions, and counts failures.
class CaptureLog : public AudioCaptureCallback {
 public:
  void formatChanged(const AudioFormat& f) override { formats.push_back(f); }
  void audioCaptured(const void* data, int frames, uint64_t position) override {
    const AudioFormat& f = formats.back();
    if (position != next) gaps++;
    next = position + uint64_t(frames);
    blocks++;
    if (isSilent(f, data, frames)) return;
    const auto* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < frames; i++)
      for (uint32_t c = 0; c < f.channels; c++) {
        float v = readSample(f, p);
        if (c == 0) audible.push_back(v);
      }
  }
  void captureFailed() override { failures++; }

  std::vector<AudioFormat> formats;
  std::vector<float> audible;
  uint64_t next = 0;
  int blocks = 0;
  int gaps = 0;
  int failures = 0;
};

// The frequency of `samples` from their rising zero crossings, each placed
// by linear interpolation; 0 for fewer than two crossings.
inline double toneFrequency(const std::vector<float>& samples, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); i++) {
    double a = samples[i - 1], b = samples[i];
    if (!(a < 0 && b >= 0)) continue;
    double at = double(i - 1) + (-a) / (b - a);
    if (crossings++ == 0) first = at;
    last = at;
  }
  return crossings < 2 ? 0 : (crossings - 1) * double(rate) / (last - first);
}

}  // namespace aud
