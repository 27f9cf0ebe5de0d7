// The root coprocess: started as root, it starts the server as another
// user with one end of a socket pair in `ROOT_COPROCESS_FD`, and answers the
// server's requests on the other end until the server ends:
//   ktvqrootcoproc [-user NAME] [-keyfile PATH] [Param=value...] -- PROGRAM [ARGS...]
// The settings are this process's own (for example PamApplicationName).
// Print queues are added and removed for the server's uid only.
// SIGTERM and SIGINT are passed on to the server.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/ktvqrootcoproc/PrinterRequests.h"
#include "app/ktvqrootcoproc/RootCoprocess.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/SetuidHelper.h"
#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogDestFile.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/libs/product/Product.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "libs/sso/unix/GaiDirect.h"
#include "libs/sso/unix/GaiIpc.h"

namespace {

volatile sig_atomic_t serverPid = 0;

void passOn(int sig) {
  if (serverPid > 0) kill(pid_t(serverPid), sig);
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [-user NAME] [-keyfile PATH] [Param=value...] -- PROGRAM [ARGS...]\n",
               program);
  return 2;
}

// In the child: the account's groups and ids, for good.
bool becomeUser(const char* name) {
  os::UserInfo user;
  try {
    os::lookupUser(user, true, name, 0);
    os::SetuidHelper::becomeUser(user);
  } catch (plat::Exception& e) {
    std::fprintf(stderr, "dropping privileges: %s\n", e.str());
    return false;
  }
  setenv("HOME", user.pw.pw_dir, 1);
  setenv("USER", user.pw.pw_name, 1);
  setenv("LOGNAME", user.pw.pw_name, 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* user = nullptr;
  const char* keyFile = nullptr;
  std::vector<std::string> settings;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
    if (std::strcmp(argv[i], "-user") == 0 && i + 1 < argc)
      user = argv[++i];
    else if (std::strcmp(argv[i], "-keyfile") == 0 && i + 1 < argc)
      keyFile = argv[++i];
    else if (argv[i][0] != '-' && std::strchr(argv[i], '='))
      settings.emplace_back(argv[i]);
    else
      return usage(argv[0]);
  }
  if (i + 1 >= argc) return usage(argv[0]);
  char** program = argv + i + 1;
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s: must run as root\n", argv[0]);
    return 1;
  }
  // Its own lines go where `Log` says (none by default); "stderr" is the
  // server's standard error, which the two share.
  plat::initStderrLogDest("ktvqrootcoproc");
  for (const std::string& setting : settings) {
    size_t eq = setting.find('=');
    plat::ConfigParameter* p =
        plat::Configuration::global().get(setting.substr(0, eq).c_str(), true);
    if (!p || !p->setParam(setting.c_str() + eq + 1, plat::kPriorityPreference)) {
      std::fprintf(stderr, "%s: bad setting %s\n", argv[0], setting.c_str());
      return 2;
    }
  }

  plat::LogSrc::applyLogParam();
  plat::LogSrc::setLoggingInitialised();
  // The server's sockets are named as the server names them.
  plat::ProcessIdentity::setPathComp(product::kPathComp);

  // The uid the server runs as (root's own without -user): the print
  // queues this process may touch are those of that uid.
  uid_t serverUid = geteuid();
  if (user) {
    os::UserInfo account;
    try {
      os::lookupUser(account, true, user, 0);
    } catch (plat::Exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[0], e.str());
      return 1;
    }
    serverUid = account.pw.pw_uid;
  }

  int fds[2];
  // The server's end stays open across its exec; ours does not.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    std::perror("socketpair");
    return 1;
  }
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    close(fds[0]);
    if (user && !becomeUser(user)) _exit(126);
    setenv("ROOT_COPROCESS_FD", std::to_string(fds[1]).c_str(), 1);
    execv(program[0], program);
    std::perror(program[0]);
    _exit(127);
  }
  close(fds[1]);
  serverPid = child;
  struct sigaction sa {};
  sa.sa_handler = passOn;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int status = 1;
  {
    loc::Localize::instance().init({});
    rfb::registerAllEncoders();
    // 6.0 too: the server relays it only where it serves it.
    rfb::registerSProtoFactories(true);
    io::FdSelectManager loop;
    io::MsgIpc channel(nullptr, "root", true);
    // Read from the loop once serving: held answers go out meanwhile.
    channel.ioAccept(new io::FdIo(fds[0], true, false));
    try {
      coproc::PrinterRequests printers(&channel, serverUid);
      // Kerberos contexts of the server's single sign-on, run here.
      sso::GssRequestServer gss(&channel, &sso::GaiDirect::instance());
      coproc::RootCoprocess coprocess(&channel, keyFile, &loop);
      coprocess.serve();
    } catch (const plat::Exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[0], e.str());
    }
    for (int n = 0; n < 3; n++) loop.processEvents(0);
  }
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status)
                           : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
