// Other processes as /proc shows them: ids, command line, environment and
// controlling virtual terminal; and a walk over all of them. Readers log
// (sources "ProcessInfo", "ProcessEnumerator") and leave fields unknown
// rather than throw.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/String.h"

namespace os {

class DirEnum;

class ProcessInfo {
 public:
  // Reads pid, parent pid and ids from /proc/<pid>/status; a negative pid, or
  // a status file that cannot be opened, leaves everything unknown (-1).
  explicit ProcessInfo(long pid = -1);

  // All six ids are known.
  bool isComplete() const;

  // Fill args / env from /proc/<pid>/cmdline and /environ, when still empty
  // and the record is complete. At most 1024 strings of 8192 bytes each.
  void readCmdline();
  void readEnviron();

  // The number of the virtual terminal (/dev/ttyN) that is the process's
  // controlling terminal, or 0.
  int controllingVt() const;

  long pid = -1;
  long ppid = -1;
  int euid = -1;
  int uid = -1;
  int egid = -1;
  int gid = -1;
  std::vector<plat::String> args;
  plat::StringMap env;
};

// The controlling-terminal device number (field 7) of a /proc/<pid>/stat
// text. The fields are counted from the last ")", so a command name holding
// spaces or ")" cannot shift them. False when the text has no such field.
bool parseStatTtyNr(const char* statText, int* ttyNr);
// The virtual-terminal number of a terminal device number: the minor number
// for major 4 with minor 1 to 63 (/dev/tty1 .. /dev/tty63), else 0.
int vtFromTtyNr(int ttyNr);

class ProcessEnumerator {
 public:
  // Opens /proc; a failure is logged and the walk yields nothing.
  ProcessEnumerator();
  ~ProcessEnumerator();

  // Advances to the next process whose record is complete; false at the end.
  bool next();
  const ProcessInfo& current() const { return current_; }

 private:
  ProcessInfo current_;
  std::unique_ptr<DirEnum> dir_;
};

// The console's active virtual terminal (VT_GETSTATE on /dev/console), or 0.
int getConsoleActiveVt();
// "vt%d" for 1 and above, else the empty text; returns out.c_str().
const char* vtName(plat::DString& out, int number);

}  // namespace os
