// The text log destinations "stderr" and "file".
//
// Line format: "<%d> %s %s %s[%lld]: %s: %s\n" (syslog-style priority 11 to
// 15 from the level, ISO-8601 UTC time with milliseconds, short host name,
// program name, process id, source, text), or "%02d:%02d:%02d.%03d %s: %s\n"
// in local time while `CompactLog` is on. On a colour terminal error, status
// and info lines are coloured. A header text (setHeader) goes before the
// first line after each path change.
//
// "file" follows `LogDir` and `LogFile` once enabled. The file is opened by
// the first message after a path change: missing directories are made (0700),
// files named "<base>.*" or "<base>(n).YYYYMMDDhhmmss" older than
// `LogKeepDays` days are deleted, and an existing file is moved aside to
// "<base>.YYYYMMDDhhmmss" (its modification time in local time; "(n)" before
// the last "." when taken). A file that cannot be moved aside is appended to,
// never truncated. An empty `LogDir` means no directory (the file name alone).
// Open failures go to standard error; a configured path that fails falls back
// to the default path. Each destination serialises its writes with its own
// mutex.
#pragma once

#include <cstdio>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/String.h"

namespace plat {

class LogDestFile : public LogDest {
 public:
  // `stream` (may be null) is borrowed, never closed here. Colour is on when
  // it is a colour terminal.
  LogDestFile(const char* name, const char* programName, FILE* stream);
  ~LogDestFile() override;

  void write(int level, const char* srcName, const char* text) override;
  // A path is set or a stream is open.
  bool isEnabled() override;

  // Nothing when unchanged; otherwise closes an owned stream (a failing close
  // throws StdlibException "fclose") and opens the new path lazily.
  void setPath(const char* path);
  String getPath();
  // Where to fall back when the path cannot be opened: only when `configured`
  // (LogDir or LogFile set above the default), to `defaultPath`; a non-null
  // `defaultError` means the default path itself could not be formed.
  void setFallback(bool configured, const char* defaultPath, const char* defaultError);

  // Process-wide header text (product version and notices).
  static void setHeader(const char* text);

  // The syslog-style priority of a level: 11 for 0, 12 for 1-5, 13 for 6-10,
  // 14 for 11-30, 15 above.
  static int priorityOf(int level);
  // The colour attribute of a level: "31;1", "31", "36" or "0".
  static const char* colourOf(int level);
  // The name a file rotated at local time `tm` gets:
  // "<base>.%04d%02d%02d%02d%02d%02d".
  static String rotatedName(const char* baseName, const struct tm& tm);

 private:
  void openFile();
  void openAt(const char* path);
  void rotate(const char* path);
  void writeLine(int level, const char* srcName, const char* text);

  String programName_;
  String hostName_;
  Mutex mutex_;
  String path_;
  DString timeText_;
  FilePtr stream_;
  bool headerWritten_ = false;
  bool colour_ = false;
  bool configured_ = false;
  String defaultPath_;
  String defaultError_;
};

// Creates "stderr" once (standard error, no path).
void initStderrLogDest(const char* programName);
// The first call creates "file" (disabled) and the manager that follows
// `LogDir` and `LogFile`, enabling it when asked; later calls do nothing.
void initFileLogDest(const char* programName, bool enable);
// Enables "file" on the path of `LogDir` and `LogFile`, or disables it.
void setFileLogEnabled(bool enable);
// "file" once created, else null.
LogDestFile* getFileLogDest();
// "stderr" once created, else null.
LogDestFile* getStderrLogDest();

}  // namespace plat
