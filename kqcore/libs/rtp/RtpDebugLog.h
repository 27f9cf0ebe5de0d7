// The trace logger of one RTP object. It keeps the `_RtpLogging` level of
// the time the object was made, so a trace can be turned on for new sessions
// without touching running ones.
#pragma once

namespace plat {
class IntParameter;
}

namespace rtp {

class RtpDebugLog {
 public:
  RtpDebugLog();

  // `_RtpLogging` (0..2, default 0): how much the RTP objects trace.
  static plat::IntParameter& levelParam();

  int level() const noexcept { return level_; }
  bool enabled(int level) const noexcept { return level_ >= level; }
  // "[<this logger>] <text>" on "RtpDebug" at debug level when the kept
  // level is at least `level`; the text is cut at 255 bytes on a character
  // boundary.
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  int level_;
};

}  // namespace rtp
