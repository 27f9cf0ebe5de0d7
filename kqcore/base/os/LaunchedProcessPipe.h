// The child's end of a launch pipe: reads the launch-pipe arguments its
// parent appended and connects.
//
//   socket pair:  <fd>                               [trailing arguments]
//   named pipe:   [-lppDebug] -hash <hex> [-fork] <path> [trailing arguments]
//   by hand:      -dummy (descriptor 0 is the connection)
//
// In named-pipe mode the parent is trusted only when its effective uid is
// the uid its per-user directory is named after ("/tmp/.<comp>-<uid>"), or
// 0, and it sends the 32 bytes whose SHA-256 digest "-hash" gave.
#pragma once

#include <sys/types.h>

#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace os {

class LaunchedProcessPipe {
 public:
  LaunchedProcessPipe() = default;

  // `args` points into a null-terminated argument vector at the launch-pipe
  // arguments and is moved past them; `required` arguments must still
  // follow; secret ones are restored first (restoreSecretArgs). "-fork"
  // detaches: the started process exits with 0 at once and a grandchild (in
  // a session of its own, fork hooks run) goes on.
  // Throws plat::Exception "-hash argument bad or missing", "Bad
  // command-line: got %s instead of pipe name", the text of
  // "plat_this_program_not_directly", "namedPipeCredCheck: uid mismatch",
  // "Bad hash", "Launch secret %s is not available", or the connect failure.
  LaunchIoPtr connect(char**& args, int required);

  const char* pipeName() const { return name_.c_str(); }
  // Where the debug log went ("/dev/null" unless "-lppDebug" was given and
  // the file could be made).
  const char* debugLogPath() const { return debugLog_.c_str(); }

  // The uid a per-user directory's name carries: the decimal after the last
  // "-" of the socket's directory. Throws plat::Exception "Bad command-line:
  // cannot tell the launching user from %s".
  static uid_t launchingUid(const char* socketPath);

 private:
  void openDebugLog();

  plat::String name_;
  plat::String debugLog_{"/dev/null"};
  bool wantDebugLog_ = false;
  plat::MBuf<unsigned char> digest_;
};

}  // namespace os
