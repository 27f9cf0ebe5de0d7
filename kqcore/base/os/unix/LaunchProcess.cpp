/*
 * Starts programs with a chosen descriptor map, environment and detach level, and reports a failed
 * start as an exception in the parent. Redirections fill childDup_ (child number to parent
 * descriptor) and parentFds_ (ends that stay with the caller). launch() then rewrites the
 * arguments, prepares a ChildPlan and forks. runChild applies the plan and calls execve; a failure
 * travels back through a close-on-exec pipe, whose plain end means success. Redirections must come
 * before launch(), which works once per object, and wait() or detach() after it.
 */
#include "kqcore/base/os/LaunchProcess.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/ElevateProg.h"
#include "kqcore/base/os/Executable.h"
#include "kqcore/base/os/FdUtil.h"
#include "kqcore/base/os/ForkHooks.h"
#include "kqcore/base/os/LaunchSecrets.h"
#include "kqcore/base/os/SetuidHelper.h"
#include "kqcore/base/os/SignalHandler.h"
#include "kqcore/base/os/SocketUtil.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/CommandLine.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

extern char** environ;

namespace os {

namespace {

plat::LogSrc launchProcessLog("LaunchProcess");

constexpr const char* kNotStarted = "LaunchProcess: process detached or not started";
constexpr int kMaxReportText = 255;

// One write of the whole report: errno (u32 big-endian), text length, text.
// Runs in the child between fork and exec: no allocation.
void writeReport(int fd, int err, const char* text) {
  if (fd < 0) return;
  unsigned char buf[5 + kMaxReportText];
  uint32_t e = uint32_t(err);
  buf[0] = uint8_t(e >> 24);
  buf[1] = uint8_t(e >> 16);
  buf[2] = uint8_t(e >> 8);
  buf[3] = uint8_t(e);
  size_t n = strlen(text);
  // The length must fit the single byte that precedes the text.
  if (n > size_t(kMaxReportText)) n = kMaxReportText;
  buf[4] = uint8_t(n);
  memcpy(buf + 5, text, n);
  ssize_t w;
  do {
    // errno 2 with "execve(/bin/x)" goes out as 0, 0, 0, 2, 14 and the 14 characters: 19 bytes.
    // The maximum of 260 is within what a pipe takes in one piece.
    w = ::write(fd, buf, 5 + n);
  } while (w < 0 && errno == EINTR);
}

[[noreturn]] void failChild(int fd, const char* text) {
  // errno is read here, so nothing may run between the failed call and this one. _exit then skips
  // the exit handlers and stdio buffers copied from the parent.
  writeReport(fd, errno, text);
  _exit(1);
}

// Everything the child needs, prepared before the fork.
struct ChildPlan {
  // The caller's ends of pipes and socket pairs, which the child has no use for.
  std::vector<int> parentFds;
  std::vector<std::pair<int, int>> pairs;  // (child, parent), ascending child
  // Highest number known to be in use; runChild raises it while moving sources away.
  int highest = 0;
  int errorFd = -1;
  // Closed from this number up, except the numbers in `keep`.
  int closeFloor = 3;
  std::set<int> keep;
  std::vector<char*> argv;  // empty: no program, exit 0
  std::vector<char*> envp;
  char execText[128] = {0};
  SignalHandler::BlockedSignals* blocked = nullptr;
};

// The child's side of the start, steps in this order; never returns.
[[noreturn]] void runChild(ChildPlan& plan) {
  // Default actions go in before the mask is lifted, or a signal arriving now could run the
  // parent's handler in the child.
  plan.blocked->setDefaultActions();
  plan.blocked->restore();

  // Done before the dup2 calls, because a parent's end may have the very number that an entry is
  // about to take.
  for (int fd : plan.parentFds) close(fd);

  auto& pairs = plan.pairs;
  // A source descriptor that another entry's target would overwrite moves
  // out of the way first, above everything in use.
  for (auto& j : pairs) {
    for (auto& i : pairs) {
      // For the map {0: 5, 1: 0}, filling 0 from 5 would destroy the source of 1. That source is
      // therefore moved first, say to 10, and 1 is filled from there. An entry mapped to itself
      // overwrites nothing.
      if (i.first == i.second || j.second != i.first) continue;
      struct stat st;
      do {
        plan.highest++;
      } while (fstat(plan.highest, &st) == 0);
      if (!tryDup2CloseOnExec(j.second, plan.highest)) failChild(plan.errorFd, "dup2");
      j.second = plan.highest;
    }
  }
  for (auto& p : pairs)
    if (p.first != p.second && !tryDup2CloseOnExec(p.second, p.first))
      failChild(plan.errorFd, "dup2");
  for (auto& p : pairs) {
    if (p.first != p.second) close(p.second);
    // dup2 copies were made close-on-exec and identity entries may be too, so the flag is cleared
    // to let them pass through execve.
    if (!trySetInheritable(p.first, true)) failChild(plan.errorFd, "fcntl");
  }

  // Only the map reaches the program: whatever else the process holds
  // without close-on-exec (a library's file, another thread's descriptor
  // between open and fcntl, something inherited) is closed here.
  closeFdsExcept(plan.closeFloor, plan.keep);

  if (plan.argv.empty()) _exit(0);

  restoreChildLimits(true);
  // On success the error pipe closes with the exec, which the parent reads as end of stream.
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  failChild(plan.errorFd, plan.execText);
}

// Reads the child's report: nothing (end of stream) means success.
void readReport(rdr::FdInStreamOwn& in) {
  uint32_t err;
  try {
    err = in.readU32();
  } catch (rdr::EndOfStream&) {
    return;
  } catch (plat::Exception& e) {
    launchProcessLog.error("%s", e.str());
    return;
  }
  plat::String text;
  try {
    text = in.readString8(true);
  } catch (rdr::EndOfStream&) {
    // An errno without its text is still a failed start.
  } catch (plat::Exception& e) {
    launchProcessLog.error("%s", e.str());
  }
  // An errno arriving without its text is reported as "child start".
  throw plat::SystemException(text.isNull() ? "child start" : text.c_str(), int(err));
}

}  // namespace

void IoShutdownDeleter::operator()(io::Io* io) const {
  // Releasing the pointer shuts the connection down instead of deleting the object here.
  if (io) io->shutdown(false, false);
}

// Forks twice, so that the lasting process is no child of the caller and needs no wait from it.
// Returns true in that process and false in the original one. Failure of the second fork goes to
// the pipe if there is one, else to stderr.
bool detachProcess(int errorPipeFd, bool willExec) {
  pid_t first = fork();
  if (first < 0) throw plat::SystemException("fork", errno);
  if (first == 0) {
    // The second fork then leaves a process that isn't the session leader and so can't acquire a
    // controlling terminal.
    setsid();
    pid_t second = fork();
    if (second < 0) {
      if (errorPipeFd >= 0) {
        failChild(errorPipeFd, "fork");
      } else {
        plat::SystemException e("fork", errno);
        fprintf(stderr, "fork error %s\n", e.str());
        _exit(1);
      }
    }
    if (second > 0) _exit(0);
    // Needed only when the process goes on running this program; an exec would discard the result.
    if (!willExec) runForkChildHooks();
    return true;
  }
  int raw = 0;
  pid_t r;
  do {
    // The intermediate child exits right after its fork, so this wait is short and leaves no
    // zombie.
    r = waitpid(first, &raw, 0);
  } while (r < 0 && errno == EINTR);
  PLAT_ASSERT(r == first);
  return false;
}

LaunchProcess::LaunchProcess(const LaunchParams& params) : cfg_(params) {}

LaunchProcess::~LaunchProcess() {
  // At level 1 a child still running is handed over here, so that destruction doesn't wait for it.
  if (cfg_.dl == 1 && pid_.pid() != -1) adoptChild(pid_.release());
  closeMapped();
  // Level 0: the PidCleanup member waits for the child.
}

void LaunchProcess::closeMapped() {
  for (auto& m : childDup_) close(m.second);
  childDup_.clear();
}

// The map owns its parent descriptors: a replaced one is closed, unless the same number is being
// set again.
void LaunchProcess::mapChild(int childFd, int parentFd) {
  auto it = childDup_.find(childFd);
  if (it != childDup_.end()) {
    if (it->second != parentFd) close(it->second);
    it->second = parentFd;
  } else {
    childDup_[childFd] = parentFd;
  }
}

int LaunchProcess::socketpairFor(int& childFd) {
  int fds[2];
  createSocketPair(fds);
  parentFds_.insert(fds[0]);
  // With -1 the child sees the descriptor under the number it has here, and the caller learns it
  // through childFd.
  if (childFd == -1) childFd = fds[1];
  mapChild(childFd, fds[1]);
  return fds[0];
}

int LaunchProcess::pipeFor(bool parentReads, int& childFd) {
  int fds[2];
  createPipe(fds);
  int parentEnd = parentReads ? fds[0] : fds[1];
  int childEnd = parentReads ? fds[1] : fds[0];
  parentFds_.insert(parentEnd);
  if (childFd == -1) childFd = childEnd;
  mapChild(childFd, childEnd);
  return parentEnd;
}

void LaunchProcess::redirectFile(bool forReading, int childFd, const char* path, bool append) {
  int flags = forReading ? O_RDONLY : (O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
  mapChild(childFd, plat::fileOpenFd(path, flags, 0600));
}

void LaunchProcess::redirectOutputToFile(const char* path, bool append) {
  redirectFile(false, 1, path, append);
  // A copy shares the file offset, so output and errors follow one another; opening the file twice
  // would let them overwrite each other.
  redirectDup2(1, 2);
}

void LaunchProcess::redirectDup2(int from, int to) {
  auto i = childDup_.find(from);
  PLAT_ASSERT_MSG(i != childDup_.end(), "redirectDup2: fd %d not redirected", from);
  // A real copy, because each map entry is closed on its own. It is taken now, so redirecting
  // `from` later doesn't affect `to`.
  int copy = fcntl(i->second, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw plat::SystemException("dup", errno);
  mapChild(to, copy);
}

void LaunchProcess::redirectFd(int childFd, int parentFd) {
  mapChild(childFd, parentFd);
}

int LaunchProcess::socketForFds(const std::vector<int>& childFds) {
  PLAT_ASSERT(!childFds.empty());
  int first = childFds[0];
  int parentEnd = socketpairFor(first);
  for (size_t k = 1; k < childFds.size(); k++) redirectDup2(first, childFds[k]);
  return parentEnd;
}

LaunchIoPtr LaunchProcess::launchWithSocket(const std::vector<int>& childFds) {
  int parentEnd = socketForFds(childFds);
  try {
    launch();
    return LaunchIoPtr(new io::FdIo(parentEnd, true, false));
  } catch (...) {
    // A failed launch returns no object to own the parent's end, so it is closed here and taken
    // off the list first.
    parentFds_.erase(parentEnd);
    close(parentEnd);
    throw;
  }
}

plat::String LaunchProcess::commandText(const std::vector<plat::String>& args,
                                        const std::vector<bool>& secret) {
  if (args.empty()) return plat::String("(fork)");
  plat::DString out;
  for (size_t k = 0; k < args.size(); k++)
    plat::quoteArgument(out, k < secret.size() && secret[k] ? "<redacted>" : args[k].c_str());
  return plat::String(out.c_str());
}

// Secret arguments never enter the argument vector, which every user may
// read in /proc/<pid>/cmdline: they go into a pipe that the child inherits,
// above every number of the map, and a reference takes each one's place
// before the elevation and set-uid rewrites (which keep references intact).
// The program path itself is never replaced.
int LaunchProcess::passSecrets(const std::vector<bool>& secret) {
  std::vector<size_t> at;
  for (size_t k = 1; k < secret.size(); k++)
    if (secret[k]) at.push_back(k);
  if (at.empty()) return -1;
  std::vector<const plat::String*> values;
  for (size_t k : at) values.push_back(&cfg_.args[k]);
  int highest = 2;
  for (auto& m : childDup_) highest = std::max({highest, m.first, m.second});
  int fd = makeSecretPipe(values, highest + 1);
  // Mapped to itself, so runChild makes no copy and merely clears close-on-exec.
  mapChild(fd, fd);
  // References count the secrets, not the arguments: secrets at positions 2 and 4 become numbers 0
  // and 1 of the same pipe.
  for (size_t i = 0; i < at.size(); i++) cfg_.args[at[i]] = secretArgRef(fd, int(i));
  return fd;
}

// The program path is checked before used_ is set, so a bad path leaves the object launchable.
// Throws if the child can't be started; for a detached child that includes failures after the
// second fork.
bool LaunchProcess::launch() {
  PLAT_ASSERT(!used_);
  std::vector<plat::String>& args = cfg_.args;
  if (!args.empty()) {
    if (cfg_.searchPath) {
      plat::String found = findExecutable(args[0], true);
      if (found.isNull())
        throw plat::SystemExceptionFmt("%s does not exist or is not executable", ENOENT,
                                       args[0].c_str());
      if (!(found == args[0])) args[0] = std::move(found);
    }
    if (!plat::isAbsolutePath(args[0]))
      throw plat::SystemExceptionFmt("%s is not an absolute program path", ENOENT,
                                     args[0].isNull() ? "<null>" : args[0].c_str());
  }
  used_ = true;

  std::vector<bool> secret(args.size(), false);
  for (size_t k : cfg_.secretArgs)
    if (k < secret.size()) secret[k] = true;
  int secretFd = passSecrets(secret);

  // Gets the secret flags as well, because the flags must stay lined up with the arguments it
  // rewrites.
  if (cfg_.elevate && geteuid() != 0) getElevateProg(args, cfg_.elevateTitle, &secret);

  if (cfg_.setuidUid != 0) {
    PLAT_ASSERT(getuid() == 0 && geteuid() == 0);
    PLAT_ASSERT(!args.empty());
    plat::String helper(cfg_.setuidHelperIsSelf ? getExecutablePath() : args[0].get());
    if (helper.isNull()) throw plat::Exception("Could not find the set-uid helper");
    std::vector<plat::String> prefix;
    prefix.push_back(std::move(helper));
    prefix.emplace_back(SetuidHelper::kOption);
    prefix.push_back(plat::String::format("%u", cfg_.setuidUid));
    // Three arguments go in front, for instance {helper, option, "1000", program, ...}, so the
    // flags move by three with them.
    secret.insert(secret.begin(), prefix.size(), false);
    args.insert(args.begin(), std::make_move_iterator(prefix.begin()),
                std::make_move_iterator(prefix.end()));
  }

  launchProcessLog.debug("Launching %s", commandText(args, secret).c_str());

  ChildPlan plan;
  // These pointers refer to the strings in args, which must not change from here until the fork.
  for (plat::String& a : args) plan.argv.push_back(a.data());
  if (!args.empty()) {
    plan.argv.push_back(nullptr);
    // Formatted now, since the child must not format or allocate after the fork.
    plat::bufAppendf(plan.execText, "execve(%s)", args[0].c_str());
  }

  plat::StringMap env = cfg_.env;
  if (!cfg_.clearEnv && environ) {
    for (char** e = environ; *e; e++) {
      const char* eq = strchr(*e, '=');
      plat::String name = eq ? plat::strDup(*e, int(eq - *e)) : plat::String(*e);
      // Values from cfg_.env win over inherited ones, and unsetEnv removes just inherited names: a
      // name in both is still passed on.
      if (env.count(name.c_str())) continue;
      bool unset = false;
      for (const plat::String& u : cfg_.unsetEnv)
        if (u == name) unset = true;
      if (unset) continue;
      env.emplace(std::move(name), plat::String(eq ? eq + 1 : ""));
    }
  }
  std::vector<plat::String> envText;
  for (auto& kv : env)
    envText.push_back(plat::String::format("%s=%s", kv.first.c_str(), kv.second.c_str()));
  // A separate loop, because growing envText could move its strings and invalidate pointers
  // already taken.
  for (plat::String& e : envText) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  // Input and output default to /dev/null, whereas an unmapped 2 stays the caller's stderr.
  if (!childDup_.count(0)) mapChild(0, plat::fileOpenFd("/dev/null", O_RDONLY, 0600));
  if (!childDup_.count(1))
    mapChild(1, plat::fileOpenFd("/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600));

  // The error pipe's write end goes above every number of the map, so that
  // no entry and no collision move can land on it.
  int highest = 0;
  for (auto& m : childDup_) highest = std::max({highest, m.first, m.second});
  int errFds[2];
  createPipe(errFds);
  auto errIn = std::make_unique<rdr::FdInStreamOwn>(errFds[0]);
  int errWrite = errFds[1];
  // With the map {0: 7, 1: 9} highest is 9, so a write end of 6 is moved to 10 or above.
  if (errWrite <= highest) {
    int moved = fcntl(errWrite, F_DUPFD_CLOEXEC, highest + 1);
    int err = errno;
    close(errWrite);
    if (moved < 0) throw plat::SystemException("fcntl(F_DUPFD_CLOEXEC)", err);
    errWrite = moved;
  }
  struct WriteEnd {
    int fd;
    ~WriteEnd() {
      // Covers an exception between here and the explicit close after the fork, which sets fd to
      // -1 to prevent a second close.
      if (fd >= 0) close(fd);
    }
  } writeEnd{errWrite};

  // The child reads the saved descriptor limit; the set-up runs here, never
  // in the child.
  initSocketUtil();
  SignalHandler::BlockedSignals blocked;
  // From here until runChild installs the default actions, no handler of this process may run in
  // the child.
  SignalHandler::instance().blockSignals(blocked);

  plan.parentFds.assign(parentFds_.begin(), parentFds_.end());
  plan.parentFds.push_back(errFds[0]);
  for (auto& m : childDup_) plan.pairs.emplace_back(m.first, m.second);
  plan.highest = std::max(highest, errWrite);
  plan.errorFd = errWrite;
  // The error pipe stays open (close-on-exec) so that an exec failure still
  // reaches the parent; `closeFrom` also closes mapped descriptors.
  if (cfg_.closeFrom >= 0) plan.closeFloor = std::min(plan.closeFloor, cfg_.closeFrom);
  for (auto& m : childDup_)
    if (cfg_.closeFrom < 0 || m.first < cfg_.closeFrom) plan.keep.insert(m.first);
  plan.keep.insert(errWrite);
  if (secretFd >= 0) plan.keep.insert(secretFd);
  plan.blocked = &blocked;

  if (cfg_.dl == 2) {
    // The parent gets false and goes on below; pid_ stays unset, so wait() throws for a detached
    // launch.
    if (detachProcess(errWrite, true)) runChild(plan);
  } else {
    pid_t child = fork();
    if (child < 0) throw plat::SystemException("fork", errno);
    if (child == 0) runChild(plan);
    pid_.set(child, args.empty() ? "<forked>" : args[0].c_str());
  }

  // The parent's copies must be gone before the report is read: an open write end would hide the
  // end of stream and block readReport. Other pipes would likewise never show their end to a
  // reader.
  closeMapped();
  // Just forgets the numbers; these ends now belong to whoever asked for them.
  parentFds_.clear();
  close(writeEnd.fd);
  writeEnd.fd = -1;
  try {
    readReport(*errIn);
  } catch (...) {
    blocked.restore();
    throw;
  }
  blocked.restore();
  return true;
}

// Returns false on a time-out and leaves *status untouched; a null status is allowed.
bool LaunchProcess::wait(int* status, int timeoutMs) {
  if (pid_.pid() == -1) throw plat::Exception(kNotStarted);
  int raw = 0;
  if (!pid_.wait(&raw, timeoutMs)) return false;
  if (status) *status = exitStatusFromWait(raw);
  return true;
}

void LaunchProcess::setDetachLevel(int dl) {
  // The level can be raised but not lowered. Raising it to 2 after the launch gives the running
  // child away at once.
  PLAT_ASSERT(dl >= cfg_.dl);
  cfg_.dl = dl;
  if (dl == 2 && pid_.pid() != -1) adoptChild(pid_.release());
}

ProcessMonitor* LaunchProcess::detach(ProcessMonitor::Callback* callback) {
  if (pid_.pid() == -1) throw plat::Exception(kNotStarted);
  cfg_.dl = 2;
  plat::String name(pid_.name());
  pid_t p = pid_.release();
  return new ProcessMonitor(p, callback, cfg_.args.empty() ? "<forked>" : name.c_str());
}

// Standard error is discarded. The stream owns the read end before launch(), so a failed start
// closes it.
std::unique_ptr<rdr::FdInStreamOwn> LaunchProcess::launchReadingStdout() {
  redirectFile(false, 2, "/dev/null", false);
  int childFd = 1;
  int readEnd = pipeFor(true, childFd);
  auto in = std::make_unique<rdr::FdInStreamOwn>(readEnd);
  setBlocking(readEnd, false);
  launch();
  return in;
}

plat::String LaunchProcess::runCapture(int* status, int timeoutMs) {
  plat::Time deadline = plat::getMonoTime() + plat::Time(timeoutMs) * plat::kTimeUnitsPerMs;
  auto msLeft = [&]() -> int {
    // A negative time-out means no limit and is passed on as -1 to select and wait; otherwise 0 is
    // returned only when the deadline has come.
    if (timeoutMs < 0) return -1;
    plat::Time left = deadline - plat::getMonoTime();
    return left <= 0 ? 0 : int((left + plat::kTimeUnitsPerMs - 1) / plat::kTimeUnitsPerMs);
  };
  auto timedOut = []() { return plat::TimedOut("Timed out waiting for process to exit"); };

  std::unique_ptr<rdr::FdInStreamOwn> in = launchReadingStdout();
  in->setNonBlocking(true);
  rdr::MemOutStream out;
  // A child that keeps its output open must not hold the caller past the
  // time-out.
  while (!rdr::copyAvailable(*in, out, false)) {
    int left = msLeft();
    if (left == 0) throw timedOut();
    int fd = in->getFd();
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(fd, &rfds);
    plat::selectMs(fd + 1, &rfds, nullptr, nullptr, left, false);
  }
  // Uses what the reading left of the same time budget.
  if (!wait(status, msLeft())) throw timedOut();
  out.terminateString();
  return plat::String(reinterpret_cast<const char*>(out.data()));
}

int LaunchProcess::runAndWait(const std::vector<plat::String>& args) {
  LaunchParams p;
  p.args = args;
  p.searchPath = true;
  LaunchProcess lp(p);
  // launch() would send an unmapped output to /dev/null and closes mapped descriptors, so the
  // child gets a copy and the caller keeps its own 1.
  lp.redirectFd(1, dupCloseOnExec(1));
  lp.launch();
  int status = -1;
  lp.wait(&status, -1);
  return status;
}

// The program runs detached, and the returned write end belongs to the caller; closing it ends the
// program's input.
int LaunchProcess::spawnWithInputPipe(const std::vector<plat::String>& args) {
  LaunchParams p;
  p.args = args;
  p.dl = 2;
  LaunchProcess lp(p);
  int childFd = 0;
  int writeEnd = lp.pipeFor(false, childFd);
  try {
    lp.launch();
  } catch (...) {
    close(writeEnd);
    throw;
  }
  return writeEnd;
}

}  // namespace os
