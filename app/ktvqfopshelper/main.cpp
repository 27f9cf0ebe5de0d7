// The file-operations helper, started by the server as the desktop user, one
// per viewer connection that uses file operations:
//   ktvqfopshelper [words of _FopsHelperArgs] <launch-pipe arguments>
// It answers the viewer's requests on its channel to the server (see
// libs/fops/FopsHelper.h) and ends when that channel closes.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/LogDestIpc.h"
#include "kqcore/base/os/LaunchedProcessPipe.h"
#include "kqcore/base/os/PlatHooks.h"
#include "kqcore/base/os/SetuidHelper.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/fops/FopsHelper.h"

namespace {

// The account's home folder, else $HOME, else "/".
std::string homeFolder() {
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  // Nothing runs as root beyond the switch to the desktop user.
  try {
    os::SetuidHelper::runIfAsked(argv);
  } catch (plat::Exception& e) {
    std::fprintf(stderr, "ktvqfopshelper: %s\n", e.str());
    return 1;
  }
  os::installPlatHooks();
  // Everything goes to the server, which sets the level it wants.
  io::LogDestIpc::routeAllLogging();

  char** args = argv + 1;
  // Words of _FopsHelperArgs come before the launch-pipe arguments; none is
  // used yet.
  while (*args && std::strchr(*args, '=')) args++;
  os::LaunchIoPtr io;
  try {
    os::LaunchedProcessPipe pipe;
    io = pipe.connect(args, 0);
  } catch (plat::Exception& e) {
    std::fprintf(stderr, "ktvqfopshelper: %s\n", e.str());
    return 1;
  }
  io::FdSelectManager mgr;
  try {
    fops::FopsHelper helper(io.release(), homeFolder());
    io::LogDestIpc::instance().setIpc(&helper.channel());
    while (!helper.finished()) mgr.processEvents(-1);
    io::LogDestIpc::instance().setIpc(nullptr);
  } catch (plat::SystemException& e) {
    io::LogDestIpc::instance().setIpc(nullptr);
    // The server going away is the normal end.
    if (e.getErrno() != EPIPE && e.getErrno() != ECONNRESET) {
      std::fprintf(stderr, "ktvqfopshelper: %s\n", e.str());
      return 1;
    }
  } catch (plat::Exception& e) {
    io::LogDestIpc::instance().setIpc(nullptr);
    std::fprintf(stderr, "ktvqfopshelper: %s\n", e.str());
    return 1;
  }
  return 0;
}
