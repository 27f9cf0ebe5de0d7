/*
 * Gives each PAM conversation a child process, a channel and an ItcPamIpc of its own, bundled in a
 * HelperSession. begin launches the helper and files the bundle in sessions_ only if a prompt came
 * back. continueWith looks it up by the local handle, and end removes it. Destroying the bundle is
 * what stops the helper, so a refusal, an exception and a normal end all clean up the same way.
 */
#include "libs/intText/svr/unix/ItcPamViaHelper.h"

#include <signal.h>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/os/ProcessMonitor.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "libs/intText/svr/unix/ItcPamIpc.h"

namespace intText {

namespace {

// A blocked read or write on a helper's channel fails after this.
constexpr int kIoTimeoutMs = 30000;
// How long a helper may take to leave, before and after SIGKILL.
constexpr int kLeaveMs = 2000;

}  // namespace

ItcPamViaHelper::HelperSession::HelperSession() = default;

ItcPamViaHelper::HelperSession::~HelperSession() {
  // Closed before the wait, because the closed channel is what tells the helper to leave.
  if (channel) channel->close(false);
  // The set-up may have failed before the launch, and then there is no child to wait for.
  if (process && process->pid() > 0) {
    try {
      int status = 0;
      if (!process->wait(&status, kLeaveMs)) {
        os::killProcess(process->pid(), SIGKILL);
        if (!process->wait(&status, kLeaveMs)) process->setDetachLevel(2);
      }
    } catch (const plat::Exception&) {
      // Whatever state it is in, the reaper takes it.
      try {
        process->setDetachLevel(2);
      } catch (const plat::Exception&) {
      }
    }
  }
  // The check goes before the channel, since its destructor may still remove itself from the
  // channel's readers.
  check.reset();
  channel.reset();
  process.reset();
}

ItcPamViaHelper::ItcPamViaHelper() = default;
ItcPamViaHelper::~ItcPamViaHelper() = default;

void ItcPamViaHelper::startHelper(HelperSession& session, ItcPamViaHelper& owner) {
  plat::String path = sysauth::PamViaHelper::resolveHelper(
      owner.helperPath_.empty() ? nullptr : owner.helperPath_.c_str());
  int parentFd = -1;
  session.process = sysauth::PamViaHelper::prepareHelper(path.c_str(), "-mode=Itc", 0, &parentFd);
  session.channel = std::make_unique<io::MsgIpc>(nullptr, "PamHelper", true);
  session.channel->setWipe(true);
  auto* fdio = new io::FdIo(parentFd, true, false);
  fdio->setTimeout(kIoTimeoutMs);
  session.channel->ioAccept(fdio);
  session.process->launch();
  // Takes the owner's settings as they are now; later changes reach only helpers started
  // afterwards.
  session.check = std::make_unique<ItcPamIpc>(session.channel.get(), owner.serviceName_.c_str(),
                                              owner.accountCheck_);
}

int32_t ItcPamViaHelper::begin(plat::String& user, ElementList& elements, plat::String& condition) {
  // ItcPamIpc::begin has the same limit, but testing it here saves launching a process for a name
  // that is bound to be refused.
  if (user.length() > int(ItcPamIpc::kMaxUserName)) return FAILURE;
  auto session = std::make_unique<HelperSession>();
  startHelper(*session, *this);
  // A failure or refusal tears the helper down at once (the destructor).
  int32_t result = session->check->begin(user, elements, condition);
  // SUCCESS leaves here too: without a prompt there is nothing to continue, and `user` is already
  // filled in.
  if (result < 0) return result;
  // The peer's own handle is not kept. With 0, 1 and 2 in use and 1 then ended, the next
  // conversation gets 1.
  int32_t id = 0;
  while (sessions_.count(id)) id++;
  sessions_[id] = std::move(session);
  return id;
}

ItcPamViaHelper::HelperSession& ItcPamViaHelper::find(int32_t handle) {
  auto& sessions = sessions_;
  auto i = sessions.find(handle);
  // An unknown handle throws, so callers may pass only handles that begin returned and end has not
  // yet taken.
  PLAT_ASSERT_THROW(i != sessions.end());
  return *i->second;
}

int32_t ItcPamViaHelper::continueWith(int32_t handle, const ResponseMap& answers,
                                      plat::String& user, ElementList& elements,
                                      plat::String& condition) {
  // Each helper carries one conversation, addressed as 0.
  return find(handle).check->continueWith(0, answers, user, elements, condition);
}

void ItcPamViaHelper::end(int32_t handle) {
  // Called for its check alone: an unknown handle throws here, before the [] below could insert an
  // empty entry for it.
  find(handle);
  // Closing its channel ends the helper: no "ItcPamEnd".
  std::unique_ptr<HelperSession> session = std::move(sessions_[handle]);
  // The helper is stopped when `session` leaves scope, after the entry is gone, and the caller may
  // wait about 4 s for a stubborn one.
  sessions_.erase(handle);
}

int ItcPamViaHelper::helperPid(int32_t handle) const {
  auto i = sessions_.find(handle);
  // -1 stands both for an unknown handle and for a session without a process.
  return i == sessions_.end() || !i->second->process ? -1 : int(i->second->process->pid());
}

}  // namespace intText
