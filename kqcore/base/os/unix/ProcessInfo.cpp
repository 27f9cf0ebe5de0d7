/*
 * Reads facts about processes from the text files under /proc and asks the Linux console which
 * virtual terminal is active. A ProcessInfo takes its ids from the status file when it is built;
 * the command line, environment and controlling terminal are read by later calls that use the
 * stored pid. ProcessEnumerator walks /proc, builds a ProcessInfo for each numeric name and stops
 * at those that are complete. A process may end between two reads, so a file that cannot be opened
 * gives an empty or zero result instead of an exception.
 */
#include "kqcore/base/os/ProcessInfo.h"

#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kqcore/base/os/DirEnum.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace os {

namespace {

// Built on first use and never deleted, so static initialisers and exit-time destructors in other
// files can log without caring about the order.
plat::LogSrc& infoLog() {
  static plat::LogSrc* l = new plat::LogSrc("ProcessInfo");
  return *l;
}
plat::LogSrc& enumLog() {
  static plat::LogSrc* l = new plat::LogSrc("ProcessEnumerator");
  return *l;
}
plat::LogSrc& vtLog() {
  static plat::LogSrc* l = new plat::LogSrc("virtualTerminal");
  return *l;
}
// Calling the accessors during static initialisation creates the log sources at program start
// rather than at the first message.
[[maybe_unused]] plat::LogSrc* logsAtStart[] = {&infoLog(), &enumLog(), &vtLog()};

constexpr int kMaxStrings = 1024;
constexpr size_t kMaxStringLen = 8192;
constexpr size_t kMaxStatLen = 4095;

// An unsigned decimal number that a blank, tab, CR or LF must end.
bool takeId(const char** cursor, int* out) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') p++;
  // strtoul would also accept a sign, so the first character has to be a digit.
  if (*p < '0' || *p > '9') return false;
  char* end;
  unsigned long v = strtoul(p, &end, 10);
  if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') return false;
  *out = int(v);
  *cursor = end;
  return true;
}

// The real and effective id of a "Uid:" / "Gid:" line; both or neither.
void takeIdPair(const char* rest, int* real, int* effective) {
  // Parses into locals first, so a half-readable line changes neither output. From
  // "\t1000\t0\t0\t0" it takes real 1000 and effective 0 and ignores the other two.
  int r, e;
  if (!takeId(&rest, &r) || !takeId(&rest, &e)) return;
  *real = r;
  *effective = e;
}

bool processAllDigits(const char* s) {
  // Without this test an empty name would pass the loop and count as a number.
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Reads the NUL-terminated strings of a /proc file and hands each to `take`.
template <typename Take>
void readStrings(const char* path, Take take) {
  // The "e" mode opens the file close-on-exec, so a program started by another thread does not
  // inherit it.
  FILE* f = fopen(path, "re");
  if (!f) {
    infoLog().debug("Unable to open %s: %s", path, strerror(errno));
    return;
  }
  std::string cur;
  int count = 0;
  int c;
  while ((c = getc(f)) != EOF) {
    if (c == 0) {
      // Empty strings are handed on too, so an empty argument keeps its place in the list.
      take(cur);
      cur.clear();
      if (++count == kMaxStrings) break;
      continue;
    }
    // An overlong string ends the whole read; the strings before it have already been handed over
    // and stay.
    if (cur.size() >= kMaxStringLen) {
      infoLog().error("Error reading %s: %s", path, "string too long");
      fclose(f);
      return;
    }
    cur.push_back(char(c));
  }
  // The last string may lack its NUL. It still counts, unless the read failed or the limit of
  // strings was already reached.
  if (ferror(f))
    infoLog().error("Error reading %s: %s", path, strerror(errno));
  else if (!cur.empty() && count < kMaxStrings)
    take(cur);
  fclose(f);
}

// Opened by the first successful getConsoleActiveVt() call and then shared by all threads for the
// life of the process; -1 means not opened yet.
std::atomic<int> consoleFd{-1};

}  // namespace

// For a negative number, or a process whose status file cannot be opened, the members keep their
// defaults and isComplete() can tell. The pid is stored only after the file has opened.
ProcessInfo::ProcessInfo(long p) {
  if (p < 0) return;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/status", p);
  FILE* f = fopen(path, "re");
  if (!f) return;
  pid = p;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "PPid:", 5) == 0) {
      char* end;
      long v = strtol(line + 5, &end, 10);
      // strtol leaves end at the start when it finds no digits; ppid then stays as it was.
      if (end != line + 5) ppid = v;
    } else if (strncmp(line, "Uid:", 4) == 0) {
      takeIdPair(line + 4, &uid, &euid);
    } else if (strncmp(line, "Gid:", 4) == 0) {
      takeIdPair(line + 4, &gid, &egid);
      // The kernel writes PPid and Uid before Gid, so the rest of the file need not be read.
      break;
    }
  }
  fclose(f);
}

// Zero is a valid value here: root has id 0, and a process may have 0 as its parent.
bool ProcessInfo::isComplete() const {
  return pid >= 0 && ppid >= 0 && euid >= 0 && uid >= 0 && egid >= 0 && gid >= 0;
}

void ProcessInfo::readCmdline() {
  // Arguments once read are kept and not refreshed. If the read gave nothing, the next call tries
  // again.
  if (!args.empty() || !isComplete()) return;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
  readStrings(path, [this](const std::string& s) { args.emplace_back(s.c_str()); });
}

void ProcessInfo::readEnviron() {
  if (!env.empty() || !isComplete()) return;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/environ", pid);
  readStrings(path, [this](const std::string& s) {
    size_t eq = s.find('=');
    // Skips entries without '=' or with an empty name. The split is at the first '=', so "A=b=c"
    // stores "b=c" under "A"; a repeated name keeps its last value.
    if (eq == std::string::npos || eq == 0) return;
    env[plat::String(s.substr(0, eq).c_str())] = plat::String(s.c_str() + eq + 1);
  });
}

// Returns 0 both for a process without a virtual terminal and for any failure to find out.
int ProcessInfo::controllingVt() const {
  if (pid < 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = fopen(path, "re");
  if (!f) {
    infoLog().info("Unable to open %s: %s", path, strerror(errno));
    return 0;
  }
  char buf[kMaxStatLen + 1];
  size_t n = fread(buf, 1, kMaxStatLen, f);
  bool failed = ferror(f);
  // Saved here because fclose() may change errno before the message is built.
  int err = errno;
  fclose(f);
  if (failed) {
    infoLog().error("fread(%s): %s", path, strerror(err));
    return 0;
  }
  buf[n] = '\0';
  int tty;
  return parseStatTtyNr(buf, &tty) ? vtFromTtyNr(tty) : 0;
}

bool parseStatTtyNr(const char* statText, int* ttyNr) {
  // The command name stands in parentheses and may itself contain blanks or ')', so parsing starts
  // after the last one. In "7 (a) b) S 1 7 7 1025" the state and three numbers are skipped and
  // 1025 is the result.
  const char* close = strrchr(statText, ')');
  if (!close) return false;
  return sscanf(close + 1, " %*c %*d %*d %*d %d", ttyNr) == 1;
}

// The major number sits in bits 8 to 15 and the minor in the low byte. 1025 is 0x401, major 4 and
// minor 1, so the result is 1; 1088 is 0x440, minor 64, and gives 0.
int vtFromTtyNr(int ttyNr) {
  int major = (ttyNr >> 8) & 0xff;
  int minor = ttyNr & 0xff;
  // Minors from 64 on are the serial ports, not virtual terminals.
  return major == 4 && minor >= 1 && minor <= 63 ? minor : 0;
}

ProcessEnumerator::ProcessEnumerator() {
  try {
    // If /proc cannot be opened dir_ stays null, and next() then reports the end at once.
    dir_ = std::make_unique<DirEnum>("/proc");
  } catch (const plat::Exception& e) {
    enumLog().error("%s", e.str());
  }
}

ProcessEnumerator::~ProcessEnumerator() = default;

bool ProcessEnumerator::next() {
  // Cleared first, so after the last process no stale entry remains.
  current_ = ProcessInfo();
  if (!dir_) return false;
  try {
    while (const char* name = dir_->next()) {
      if (!processAllDigits(name)) continue;
      current_ = ProcessInfo(strtol(name, nullptr, 10));
      // A process that ended after its name was listed is incomplete here, and the walk goes on to
      // the next name.
      if (current_.isComplete()) return true;
    }
  } catch (const plat::Exception& e) {
    enumLog().error("%s", e.str());
  }
  // The end and a read error both drop the directory, so further calls keep returning false.
  dir_.reset();
  return false;
}

int getConsoleActiveVt() {
  int fd = consoleFd.load();
  if (fd < 0) {
    // O_NOCTTY keeps the console from becoming this process's controlling terminal.
    fd = open("/dev/console", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      vtLog().debug("Could not open /dev/console");
      return 0;
    }
    // Two threads may both get here with their own descriptor. The first to store it wins; the
    // other closes its own and goes on with the winner's, which the failed exchange has put into
    // expected.
    int expected = -1;
    if (!consoleFd.compare_exchange_strong(expected, fd)) {
      close(fd);
      fd = expected;
    }
  }
  struct vt_stat st;
  if (ioctl(fd, VT_GETSTATE, &st) != 0) {
    vtLog().debug("bad ioctl: %d", errno);
    return 0;
  }
  return st.v_active;
}

const char* vtName(plat::DString& out, int number) {
  out.clear();
  // Numbers below 1 mean no terminal and give an empty string.
  if (number >= 1) out.appendf("vt%d", number);
  return out.c_str();
}

}  // namespace os
