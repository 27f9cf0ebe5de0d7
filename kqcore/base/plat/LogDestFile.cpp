/*
 * Writes log lines to a borrowed stream or to a file opened by the first message after a path
 * change. A write takes the destination's mutex, opens the file if no stream is open (making
 * directories, deleting expired logs, moving the old file aside) and formats one line. A manager
 * listens to the two path parameters and, while enabled, hands the destination its path and
 * fallback. The header text is shared by the process under its own lock, which is taken inside the
 * destination's mutex and not the other way round.
 */
#include "kqcore/base/plat/LogDestFile.h"

#include <dirent.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/base/plat/Terminal.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace plat {

namespace {

// One unit is 100 ns: 86,400 s times 10,000,000.
constexpr Time kUnitsPerDay = 864000000000LL;
// Beyond this many days the cut-off lies before any representable time.
constexpr int kMaxKeepDays = 10000000;

BoolParameter compactLog("CompactLog",
                         "Whether to produce more compact logging lines for readability.  Also "
                         "produces times in local timezone instead of UTC",
                         false, true);
// The getters are read by every line, also from static destructors, so they
// are never destroyed.
ThreadSafeParamGetter<bool>& compactLogGetter() {
  static auto* g = new ThreadSafeParamGetter<bool>(compactLog);
  return *g;
}
// Builds the getter during static initialisation instead of inside the first write.
[[maybe_unused]] ThreadSafeParamGetter<bool>& compactLogAtStart = compactLogGetter();

StringParameter logDir("LogDir", LocDesc("plat_param_logdir"), "");
StringParameter logFile("LogFile", LocDesc("plat_param_logfile"), "");

IntParameter logKeepDays("LogKeepDays", LocDesc("plat_param_log_keep_days"), 30, false, nullptr, 0,
                         INT_MAX);
ThreadSafeParamGetter<int>& logKeepDaysGetter() {
  static auto* g = new ThreadSafeParamGetter<int>(logKeepDays);
  return *g;
}
[[maybe_unused]] ThreadSafeParamGetter<int>& logKeepDaysAtStart = logKeepDaysGetter();

// Not destroyed either, as a line may be written while statics are being torn down.
Mutex& headerLock() {
  static Mutex* m = new Mutex;
  return *m;
}
// Guarded by headerLock(); null means no header.
String& headerText() {
  static String* h = new String;
  return *h;
}

String displayText(const Exception& e) {
  char buf[Exception::kDisplaySize];
  e.display(buf, sizeof buf);
  return String(buf);
}

// The one place that lists a directory: the listing helpers of the process
// layer sit above this one.
bool listDir(const char* dir, std::vector<String>& names) {
  DIR* d = opendir(dir);
  if (!d) return false;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  return true;
}

// LogDir joined with LogFile, each expanded; null for an empty file name,
// which can name no file. An empty directory is no directory (the file name
// alone), never the root.
String joinLogPath(const char* dir, const char* file) {
  DString d, f, out;
  expandEnvVars(d, dir, nullptr, true, true);
  expandEnvVars(f, file, nullptr, true, true);
  if (f.empty()) return String();
  if (d.empty()) return String(f.c_str());
  // An absolute file name replaces the directory: "/abs/other.log" stays as it is.
  pathJoin(out, d.c_str(), f.c_str(), true);
  return String(out.c_str());
}

bool isDigits(const char* p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Whether the clean-up considers `name` an earlier log of `base`: any name
// beginning with "<base>.", and the names rotation itself gives, which are
// built from the sanitised base and may carry "(n)" before the time stamp:
// "<base>.<14 digits>" and "<base>(<n>).<14 digits>".
bool isRotatedLog(const char* name, const char* base) {
  // Whatever follows the dot counts, a time stamp or not.
  if (strStartsWith(name, String::format("%s.", base))) return true;
  String safe = sanitiseFileName(base, '-');
  int len = strLen(safe);
  if (std::strncmp(name, safe, size_t(len)) != 0) return false;
  // For base "s.log" and name "s.log(7).19990101000000", p starts at "(", digits becomes 1, and p
  // moves 3 characters on to the ".", which 14 digits must follow.
  const char* p = name + len;
  if (*p == '(') {
    int digits = 0;
    while (p[1 + digits] >= '0' && p[1 + digits] <= '9') digits++;
    // Rotation numbers its files up to 99, so "(100)" did not come from it.
    if (digits < 1 || digits > 2 || p[1 + digits] != ')') return false;
    p += digits + 2;
  }
  return *p == '.' && std::strlen(p + 1) == 14 && isDigits(p + 1, 14);
}

// Turns LogDir and LogFile into the destination's path. Changes are ignored while disabled;
// enabling reads the values in force at that moment, so none is lost.
class LogDestFileMgr : public ParameterChangedCallback {
 public:
  explicit LogDestFileMgr(LogDestFile* file) : file_(file) {
    logDir.addCallback(this);
    logFile.addCallback(this);
  }
  ~LogDestFileMgr() override {
    logDir.removeCallback(this);
    logFile.removeCallback(this);
  }

  void parameterChanged(ConfigParameter*, int) override {
    if (enabled_) update();
  }

  void setEnabled(bool on) {
    if (on == enabled_) return;
    enabled_ = on;
    if (on)
      update();
    else
      file_->setPath(nullptr);
  }

 private:
  void update() {
    bool configured = logDir.getPriority() > 0 || logFile.getPriority() > 0;
    String defPath, defError;
    try {
      defPath = joinLogPath(logDir.getValues()[0], logFile.getValues()[0]);
    } catch (Exception& e) {
      defError = displayText(e);
    }
    // Stored before the configured path is formed: if that throws, the destination keeps its old
    // path but already has the new fallback.
    file_->setFallback(configured, defPath, defError);
    // An unknown variable in the configured values throws out of the change.
    String path = joinLogPath(logDir.c_str(), logFile.c_str());
    file_->setPath(path);
  }

  LogDestFile* file_;
  bool enabled_ = false;
};

// Atomic, so the getters at the end read them without initLock.
std::atomic<LogDestFile*> stderrDest{nullptr};
std::atomic<LogDestFile*> fileDest{nullptr};
// Guarded by initLock().
LogDestFileMgr* fileMgr = nullptr;

Mutex& initLock() {
  static Mutex* m = new Mutex;
  return *m;
}

}  // namespace

// ---- LogDestFile ----

LogDestFile::LogDestFile(const char* name, const char* programName, FILE* stream)
    : LogDest(name),
      programName_(programName ? programName : ""),
      hostName_(ProcessIdentity::shortHostName()),
      stream_(stream, false),
      colour_(stream && terminalHasColour(fileno(stream))) {}

LogDestFile::~LogDestFile() = default;

bool LogDestFile::isEnabled() {
  Lock l(mutex_);
  return !path_.isNull() || stream_.isOpen();
}

void LogDestFile::setPath(const char* path) {
  Lock l(mutex_);
  // The same path again keeps the file open and rotates nothing. To force a reopening, set another
  // path (or null) in between.
  if (path_ == path) return;
  // A borrowed stream stays open whatever the path. The close comes before path_ changes, so a
  // close that throws leaves the old path in place.
  if (stream_.isOpen() && stream_.isOwned()) stream_.reset();
  path_ = String(path);
  headerWritten_ = false;
}

String LogDestFile::getPath() {
  Lock l(mutex_);
  return path_;
}

void LogDestFile::setFallback(bool configured, const char* defaultPath, const char* defaultError) {
  Lock l(mutex_);
  configured_ = configured;
  defaultPath_ = String(defaultPath);
  defaultError_ = String(defaultError);
}

// A destination that has already written its header shows the new text only after its next path
// change.
void LogDestFile::setHeader(const char* text) {
  Lock l(headerLock());
  if (headerText() == text) return;
  headerText() = String(text);
}

int LogDestFile::priorityOf(int level) {
  // Each limit passed adds 1: level 7 is above 0 and 5, which gives 13.
  return 11 + (level > 0) + (level > 5) + (level > 10) + (level > 30);
}

const char* LogDestFile::colourOf(int level) {
  if (level <= 5) return "31;1";
  if (level <= 10) return "31";
  if (level <= 30) return "36";
  return "0";
}

String LogDestFile::rotatedName(const char* baseName, const struct tm& tm) {
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give "202401". The fixed widths make
  // the 14 digits that isRotatedLog looks for.
  return String::format("%s.%04d%02d%02d%02d%02d%02d", baseName, tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogDestFile::write(int level, const char* srcName, const char* text) {
  Lock l(mutex_);
  // Opening here rather than in setPath means that a path nobody logs to leaves no file. After a
  // failure the message is dropped and the next one tries again.
  if (!stream_.isOpen()) openFile();
  if (!stream_.isOpen()) return;
  writeLine(level, srcName, text);
}

void LogDestFile::openFile() {
  if (path_.empty()) return;
  String error;
  try {
    openAt(path_);
    return;
  } catch (Exception& e) {
    error = displayText(e);
  }
  std::fprintf(stderr, "Error opening log file: %s\n", error.c_str());
  std::fflush(stderr);
  // Null and empty differ: a non-null error, even an empty one, means that there is no default
  // path to try.
  if (!configured_ || (defaultPath_.empty() && defaultError_.isNull())) return;
  if (!defaultError_.isNull()) {
    std::fprintf(stderr, "Error opening default log file: %s\n", defaultError_.c_str());
    std::fflush(stderr);
    return;
  }
  std::fprintf(stderr, "Reverting to default log file %s\n", defaultPath_.c_str());
  std::fflush(stderr);
  try {
    openAt(defaultPath_);
  } catch (Exception& e) {
    std::fprintf(stderr, "Error opening default log file: %s\n", displayText(e).c_str());
    std::fflush(stderr);
    return;
  }
  // Puts the reason at the top of the default file. mutex_ is already held, hence writeLine and
  // not write.
  writeLine(0, "LogDestFile: Error opening log file", error);
}

void LogDestFile::openAt(const char* path) {
  if (!path || !*path) throw Exception("Error opening \"\"");
  String dir = pathDirName(path);
  mkDirs(dir, true, false);
  // Must come before the open, which would otherwise write into the previous log.
  rotate(path);
  // A file that could not be moved aside is appended to, never truncated.
  stream_.open(path, FilePtr::kWrite, pathExistsNoThrow(path) ? FilePtr::kAppend : 0);
}

void LogDestFile::rotate(const char* path) {
  String dir = pathDirName(path);
  String base = pathBaseName(path);
  std::vector<String> names;
  if (!listDir(dir, names)) return;
  try {
    int keepDays = logKeepDaysGetter().get();
    // The largest value times the units of a day is 8.64e18, which still fits a signed 64-bit
    // number. Above it nothing is deleted.
    if (keepDays <= kMaxKeepDays) {
      Time cutoff = getTime() - Time(keepDays) * kUnitsPerDay;
      DString full;
      for (const String& n : names) {
        if (!isRotatedLog(n, base)) continue;
        pathJoin(full, dir, n);
        if (fileGetTime(full.c_str()) < cutoff) fileRemoveNoThrow(full.c_str());
      }
    }
    // Moved only after the clean-up, so the log set aside now survives this round even with 0 days
    // to keep.
    if (fileExists(path)) {
      struct tm tm;
      timeToLocalTm(tm, fileGetTime(path));
      String unique;
      fileMakeUniqueName(unique, dir, rotatedName(base, tm), "(", ")", 99);
      // A failed rename leaves the file where it is, and openAt then appends to it.
      fileRenameNoThrow(path, unique);
    }
  } catch (Exception&) {
    // Rotation never fails the open.
  }
}

// Needs mutex_ held and the stream open.
void LogDestFile::writeLine(int level, const char* srcName, const char* text) {
  FILE* f = stream_.get();
  // The flag stays false while there is no header text, so a header set later still goes before
  // the next line.
  if (!headerWritten_) {
    Lock hl(headerLock());
    if (!headerText().isNull()) {
      DString h;
      h.append(headerText());
      h.wordWrap(79, 0);
      std::fputs(h.c_str(), f);
      std::fputc('\n', f);
      headerWritten_ = true;
    }
  }
  if (colour_) setTerminalColour(f, colourOf(level), false);
  Time now = getTime();
  // 12,345,678 units / 10,000 = 1234 ms, and % 1000 leaves 234.
  int ms = int((now / 10000) % 1000);
  if (compactLogGetter().get()) {
    struct tm tm;
    timeToLocalTm(tm, now);
    std::fprintf(f, "%02d:%02d:%02d.%03d %s: %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, ms, srcName,
                 text);
  } else {
    formatIso8601Utc(timeText_, now, true);
    std::fprintf(f, "<%d> %s %s %s[%lld]: %s: %s\n", priorityOf(level), timeText_.c_str(),
                 hostName_.c_str(), programName_.c_str(), ProcessIdentity::pid(), srcName, text);
  }
  if (colour_) setTerminalColour(f, "0", false);
  // Flushed line by line, so a process that ends abruptly does not take finished lines with it.
  std::fflush(f);
}

// ---- Process-wide destinations ----

void initStderrLogDest(const char* programName) {
  Lock l(initLock());
  // Left allocated for good, since the registry keeps pointing at it.
  if (!stderrDest.load()) stderrDest.store(new LogDestFile("stderr", programName, stderr));
}

void initFileLogDest(const char* programName, bool enable) {
  Lock l(initLock());
  if (fileDest.load()) return;
  LogDestFile* f = new LogDestFile("file", programName, nullptr);
  fileMgr = new LogDestFileMgr(f);
  // Published once the manager exists, so a thread that gets the pointer finds a complete
  // destination.
  fileDest.store(f);
  if (enable) fileMgr->setEnabled(true);
}

void setFileLogEnabled(bool enable) {
  Lock l(initLock());
  // Does nothing before initFileLogDest.
  if (fileMgr) fileMgr->setEnabled(enable);
}

LogDestFile* getFileLogDest() {
  return fileDest.load();
}
LogDestFile* getStderrLogDest() {
  return stderrDest.load();
}

}  // namespace plat
