// The Kerberos tickets a server run as root needs for an SASL bind. The
// main loop stands still while the tools run, so each run has a limit after
// which the child is killed; the bind then goes on with what the cache holds.
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kqcore/base/os/FdUtil.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/pubKey/LdapConnection.h"

namespace pubKey {

namespace {

plat::LogSrc krbLog("LdapConnection");

constexpr int kOutputWaitMs = 10000;
// Enough for any diagnostic; the rest of a chatty tool is read and dropped.
constexpr size_t kMaxOutput = 65536;

// Milliseconds left before `deadline` (a monotonic plat::Time), at least 0.
int msLeft(plat::Time deadline) {
  plat::Time left = deadline - plat::getMonoTime();
  return left <= 0 ? 0 : int((left + plat::kTimeUnitsPerMs - 1) / plat::kTimeUnitsPerMs);
}

// Kills a child that is still running when the run is given up, so that the
// launcher's own blocking reap cannot hold the loop.
struct KillUnlessEnded {
  explicit KillUnlessEnded(os::LaunchProcess& lp) : lp(lp) {}
  ~KillUnlessEnded() {
    if (!ended && lp.pid() > 0) kill(lp.pid(), SIGKILL);
  }
  os::LaunchProcess& lp;
  bool ended = false;
};

// Waits for the child until `deadline`; past it the child is killed and
// reaped and plat::TimedOut thrown.
void waitWithin(os::LaunchProcess& lp, KillUnlessEnded& guard, plat::Time deadline, int* status,
                const char* name, int limitMs) {
  if (lp.wait(status, msLeft(deadline))) {
    guard.ended = true;
    return;
  }
  kill(lp.pid(), SIGKILL);
  int ignored = 0;
  lp.wait(&ignored, -1);
  guard.ended = true;
  plat::String text =
      plat::String::format("%s did not finish within %d ms and was killed", name, limitMs);
  throw plat::TimedOut(text.c_str());
}

// The trusted-path check of a program run as root; a relative setting is
// refused rather than reaching the check's assertion.
void checkTool(const char* path) {
  if (path[0] != '/') throw plat::Exception(0, "%s is not an absolute program path", path);
  plat::checkRootProgramTrusted(path);
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

// True when the credentials cache holds valid tickets.
bool haveTickets(const char* klist, int limitMs) {
  checkTool(klist);
  os::LaunchParams params;
  params.addArg(klist);
  params.addArg("-s");
  os::LaunchProcess lp(params);
  lp.redirectFd(1, os::dupCloseOnExec(1));
  plat::Time deadline = plat::getMonoTime() + plat::Time(limitMs) * plat::kTimeUnitsPerMs;
  lp.launch();
  KillUnlessEnded guard(lp);
  int status = -1;
  waitWithin(lp, guard, deadline, &status, "klist", limitMs);
  return status == 0;
}

void runKinit(const char* kinit, const char* principal, int limitMs) {
  krbLog.debug("Running 'kinit -k %s'", principal);
  checkTool(kinit);
  os::LaunchParams params;
  params.addArg(kinit);
  params.addArg("-k");
  params.addArg(principal);
  os::LaunchProcess lp(params);
  int fd = lp.socketForFds({1, 2});
  struct CloseFd {
    int fd;
    ~CloseFd() { close(fd); }
  } closeFd{fd};
  os::setBlocking(fd, false);
  plat::Time deadline = plat::getMonoTime() + plat::Time(limitMs) * plat::kTimeUnitsPerMs;
  lp.launch();
  KillUnlessEnded guard(lp);
  std::string output;
  for (;;) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (output.size() < kMaxOutput)
        output.append(buf, std::min(size_t(n), kMaxOutput - output.size()));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw plat::SystemException("read", errno);
    int left = msLeft(deadline);
    if (left == 0) break;
    bool fullWait = left >= kOutputWaitMs;
    int wait = fullWait ? kOutputWaitMs : left;
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(fd, &rfds);
    if (plat::selectMs(fd + 1, &rfds, nullptr, nullptr, wait, false) == 0 && fullWait)
      throw plat::TimedOut();
  }
  int status = -1;
  waitWithin(lp, guard, deadline, &status, "kinit", limitMs);
  if (status != 0) krbLog.debug("kinit failed: %s", trimmed(output).c_str());
}

}  // namespace

void ensureKerberosCredentials(const char* principal) {
  int limitMs = kerberosToolTimeoutParam();
  try {
    plat::String klist(kerberosKlistPathParam().c_str());
    if (haveTickets(klist, limitMs)) return;
    plat::String kinit(kerberosKinitPathParam().c_str());
    runKinit(kinit, principal ? principal : "", limitMs);
  } catch (const plat::SystemException& e) {
    if (e.getErrno() == ENOENT)
      krbLog.debug("Skipped running kinit: %s", e.str());
    else
      krbLog.error("Failed to run kinit: %s", e.str());
  } catch (const plat::Exception& e) {
    krbLog.error("Failed to run kinit: %s", e.str());
  }
}

}  // namespace pubKey
