/*
 * Passes PAM conversation messages between the server's channel and one helper process per
 * conversation. A begin request creates a Conversation and launches its helper; the helper's
 * results come back through resultFromHelper, which puts in the relay's handle, forwards them and
 * records verdicts in the failure delay. A conversation has at most one request outstanding,
 * guarded by a timer. Ended conversations move from conversations_ to ending_, where a sweep timer
 * closes their channels and waits for the helpers to exit before destroying them.
 */
#include "app/ktvqrootcoproc/ItcPamRelay.h"

#include <signal.h>

#include <cstring>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/os/ProcessMonitor.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace coproc {

namespace {

plat::LogSrc relayLog("ItcPamRelay");

// Negative results end a conversation; zero and above mean that it goes on.
constexpr int32_t kSuccess = -1, kFailure = -2, kGeneralFailure = -4;
constexpr unsigned kMaxUser = 1024;
// The most one relayed message may carry (PAM prompts and answers are far
// smaller).
constexpr size_t kMaxBody = 1 << 20;
// How long an ended helper may take to leave, before and after SIGKILL.
constexpr int kLeaveMs = 2000;
constexpr int kSweepMs = 100;

// The rest of a message's body, bounded.
std::vector<uint8_t> readRest(rdr::InStream& in) {
  std::vector<uint8_t> rest;
  while (!in.atEnd()) {
    // Checked before the byte is added, so a body of exactly kMaxBody bytes still passes and one
    // more throws.
    if (rest.size() >= kMaxBody) throw plat::Exception("PAM conversation message too long");
    rest.push_back(in.readU8());
  }
  return rest;
}

}  // namespace

class ItcPamRelay::Conversation : public io::MsgIpc::Callback,
                                  public io::MsgIpc::Reader,
                                  public plat::Timer::Callback {
 public:
  Conversation(ItcPamRelay* owner, uint32_t handle, const plat::String& user)
      : owner_(owner), handle_(handle), user_(user) {}

  ~Conversation() override {
    timer_.stop();
    // Unregisters while the channel still exists; the reset below destroys it.
    if (ipc) ipc->removeReader(this);
    ipc = nullptr;
    channel_.reset();
    // A helper still running goes to the background reaper.
    if (launcher_ && !reaped_ && launcher_->pid() > 0) {
      // An exception must not leave the destructor, so a failed hand-over is swallowed.
      try {
        launcher_->setDetachLevel(2);
      } catch (const plat::Exception&) {
      }
    }
  }

  // Launches the helper and sends it the begin request.
  void start(const char* path, const plat::String& locale, bool accountCheck) {
    // Receives this process's end of the connection to the helper, which the FdIo below takes
    // over.
    int parentFd = -1;
    launcher_ = sysauth::PamViaHelper::prepareHelper(path, "-mode=Itc", 0, &parentFd);
    channel_ = std::make_unique<io::MsgIpc>(this, "PamHelper", false);
    channel_->setWipe(true);
    channel_->ioAccept(new io::FdIo(parentFd, true, false));
    ipc = channel_.get();
    // Both readers are in place before the helper is launched, so its first answer finds one.
    channel_->addReader("ItcPamBeginResult", this);
    channel_->addReader("ItcPamContinueResult", this);
    launcher_->launch();
    rdr::FramedOutStream& out = channel_->writeMsg("ItcPamBegin");
    out.writeString32(user_.c_str(), int(kMaxUser));
    out.writeString8(locale.c_str());
    // This process's rules, never the ones its peer names.
    out.writeString8(sysauth::pamApplicationNameParam().c_str());
    out.writeU8(accountCheck ? 1 : 0);
    out.endMsg(true);
    wait("ItcPamBeginResult");
  }

  void sendContinue(const std::vector<uint8_t>& responses) {
    rdr::FramedOutStream& out = channel_->writeMsg("ItcPamContinue");
    // The helper's own handle: each helper runs a single conversation, numbered 0, whatever handle
    // the server uses for it.
    out.writeU32(0);
    out.writeBytes(responses.data(), int(responses.size()));
    out.endMsg(true);
    wait("ItcPamContinueResult");
  }

  bool waiting() const noexcept { return waiting_ != nullptr; }
  uint32_t handle() const noexcept { return handle_; }
  const plat::String& user() const noexcept { return user_; }

  void stopWaiting() {
    timer_.stop();
    waiting_ = nullptr;
  }
  // Closes the channel: the helper leaves.
  void close() {
    // The wait is dropped first, so the closing cannot be answered as a failed request.
    stopWaiting();
    if (channel_ && channel_->isConnected()) channel_->close(false);
  }

  // True when the helper is gone (or handed on); kills one that stays.
  bool gone(plat::Time now) {
    if (!launcher_) return true;
    if (!started_) endedAt_ = now, started_ = true;
    int status = 0;
    bool exited = false;
    try {
      exited = launcher_->wait(&status, 0);
    } catch (const plat::Exception&) {
      // A helper that cannot be waited for counts as gone, or the sweep would keep it for the full
      // time.
      exited = true;
    }
    if (exited) {
      reaped_ = true;
      return true;
    }
    plat::Time waited = now - endedAt_;
    if (!killed_ && waited >= plat::Time(kLeaveMs) * 10000) {
      killed_ = true;
      try {
        os::killProcess(launcher_->pid(), SIGKILL);
      } catch (const plat::Exception&) {
      }
    } else if (killed_ && waited >= plat::Time(2 * kLeaveMs) * 10000) {
      return true;
    }
    return false;
  }

 private:
  void wait(const char* name) {
    waiting_ = name;
    timer_.start(kAnswerTimeoutMs);
  }

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    int32_t result = in.readS32();
    // The body is read to its end even if the message turns out to be unexpected. Such a message
    // is dropped and leaves the timer of the real request running.
    std::vector<uint8_t> rest = readRest(in);
    if (!waiting_ || std::strcmp(name, waiting_) != 0) {
      relayLog.error("unexpected %s from the PAM helper", name);
      return true;
    }
    timer_.stop();
    // Cleared before the owner is called, since the owner may end this conversation from there.
    waiting_ = nullptr;
    owner_->resultFromHelper(this, name, result, rest);
    return true;
  }

  void ipcClosed(io::MsgIpc*) override { failAndEnd("PAM helper ended without an answer"); }

  bool handleTimeout(plat::Timer*) override {
    failAndEnd("Timed out waiting for the PAM helper");
    return false;
  }

  void failAndEnd(const char* why) {
    // The server gets an answer only if it is waiting for one; a helper that leaves between
    // requests just ends its conversation.
    if (waiting_) owner_->failRequest(waiting_, why);
    waiting_ = nullptr;
    owner_->end(handle_);
  }

  ItcPamRelay* owner_;
  uint32_t handle_;
  plat::String user_;
  std::unique_ptr<os::LaunchProcess> launcher_;
  std::unique_ptr<io::MsgIpc> channel_;
  // Name of the result message awaited, null when none is. It points at string literals, so
  // nothing has to keep the text alive.
  const char* waiting_ = nullptr;
  plat::Timer timer_{this};
  plat::Time endedAt_ = 0;
  // True once endedAt_ holds a time; it says nothing about the launch of the helper.
  bool started_ = false;
  bool killed_ = false;
  bool reaped_ = false;
};

ItcPamRelay::ItcPamRelay(io::MsgIpc* channel, FailureDelay* delay)
    : channel_(channel), delay_(delay) {
  ipc = channel_;
  for (const char* name : {"ItcPamBegin", "ItcPamContinue", "ItcPamEnd"})
    channel_->addReader(name, this);
}

ItcPamRelay::~ItcPamRelay() {
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
  // Helpers still running after this are handed on by the Conversation destructors, as no sweep
  // will come for them.
  for (auto& c : conversations_) c.second->close();
  conversations_.clear();
  ending_.clear();
}

bool ItcPamRelay::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  bool isBegin = std::strcmp(name, "ItcPamBegin") == 0;
  try {
    if (isBegin)
      begin(in);
    else if (std::strcmp(name, "ItcPamContinue") == 0)
      forwardContinue(in);
    else
      end(in.readU32());
  } catch (const rdr::BlockException&) {
    // Passed on to the channel rather than answered as a refusal by the handler below.
    throw;
  } catch (const plat::Exception& e) {
    // A request that cannot be read is refused; the channel stays up for
    // the server's other requests.
    relayLog.error("%s: %s", name, e.str());
    // An end request has no reply, so a bad one is only logged.
    if (std::strcmp(name, "ItcPamEnd") != 0)
      failRequest(isBegin ? "ItcPamBeginResult" : "ItcPamContinueResult", e.str());
  }
  return true;
}

void ItcPamRelay::begin(rdr::InStream& in) {
  plat::String user = in.readString(kMaxUser, true);
  plat::String locale = in.readString8(true);
  // Must be read all the same, so that the next byte is the account check flag.
  in.readString8(true);  // the peer's PAM service: not used here
  bool accountCheck = in.readU8() != 0;
  if (delay_ && delay_->refuseUncheckedMs(user.c_str()) >= 0) {
    // Refused at once: holding the answer would hold the whole server,
    // which waits for it.
    relayLog.info("refusing %s unchecked while its failures are delayed", user.c_str());
    rdr::FramedOutStream& out = channel_->writeMsg("ItcPamBeginResult");
    out.writeS32(kFailure);
    out.endMsg(true);
    return;
  }
  if (conversations_.size() >= kMaxConversations) {
    failRequest("ItcPamBeginResult", "Too many PAM conversations");
    return;
  }
  uint32_t handle = nextHandle_;
  while (conversations_.count(handle)) handle = (handle + 1) & 0x7fffffff;
  // Handles stay within 31 bits because they travel as a signed result, where negative values are
  // verdicts. After 0x7fffffff comes 0, and handles still in use are skipped.
  nextHandle_ = (handle + 1) & 0x7fffffff;
  auto c = std::make_unique<Conversation>(this, handle, user);
  try {
    plat::String path = sysauth::PamViaHelper::resolveHelper(helperPath_.get());
    c->start(path.c_str(), locale, accountCheck);
  } catch (const plat::Exception& e) {
    relayLog.error("starting the PAM helper: %s", e.str());
    // The launch may have got part of the way, so the conversation goes through the sweep like an
    // ended one. It never enters conversations_, and the server is answered here.
    ending_.push_back(std::move(c));
    if (!sweep_.isArmed()) sweep_.start(0);
    failRequest("ItcPamBeginResult", e.str());
    return;
  }
  conversations_[handle] = std::move(c);
}

void ItcPamRelay::forwardContinue(rdr::InStream& in) {
  uint32_t handle = in.readU32();
  std::vector<uint8_t> responses = readRest(in);
  auto it = conversations_.find(handle);
  // A second answer while the helper still works on the first is refused just like an unknown
  // handle.
  if (it == conversations_.end() || it->second->waiting()) {
    failRequest("ItcPamContinueResult", "Unknown PAM conversation");
    return;
  }
  it->second->sendContinue(responses);
}

void ItcPamRelay::resultFromHelper(Conversation* c, const char* name, int32_t result,
                                   const std::vector<uint8_t>& rest) {
  bool first = std::strcmp(name, "ItcPamBeginResult") == 0;
  // Sent on as the helper wrote it, under this process's handle; the
  // server checks what it reads.
  rdr::FramedOutStream& out = channel_->writeMsg(name);
  // Only the begin result carries a new handle: the helper's 0 becomes, say, 1 for the second
  // conversation. Verdicts and continue results pass unchanged.
  out.writeS32(result >= 0 && first ? int32_t(c->handle()) : result);
  out.writeBytes(rest.data(), int(rest.size()));
  out.endMsg(true);
  if (result >= 0) return;
  // A general failure is no verdict on the password and is not counted. The returned delay is not
  // used, as the answer has already gone out; it takes effect at the user's next begin.
  if (delay_ && (result == kSuccess || result == kFailure))
    delay_->answerDelayMs(c->user().c_str(), result == kSuccess);
  // The helper has nothing more to say: the conversation ends now.
  end(c->handle());
}

// Writes the layout of a result message: the code, the text as condition, and an empty string. The
// text shares the user name's length limit.
void ItcPamRelay::failRequest(const char* name, const char* text) {
  rdr::FramedOutStream& out = channel_->writeMsg(name);
  out.writeS32(kGeneralFailure);
  out.writeString32(text, int(kMaxUser));
  out.writeString8("");
  out.endMsg(true);
}

void ItcPamRelay::end(uint32_t handle) {
  auto it = conversations_.find(handle);
  // A verdict has often ended the conversation before the server's own end request comes, so an
  // unknown handle is ignored.
  if (it == conversations_.end()) return;
  it->second->stopWaiting();
  // Moved, not destroyed: the caller may be a method of this very conversation, which still has to
  // return.
  ending_.push_back(std::move(it->second));
  conversations_.erase(it);
  // Closed from the loop: this may run inside the helper channel's own
  // dispatch.
  if (!sweep_.isArmed()) sweep_.start(0);
}

bool ItcPamRelay::handleTimeout(plat::Timer*) {
  plat::Time now = plat::getMonoTime();
  for (auto it = ending_.begin(); it != ending_.end();) {
    (*it)->close();
    if ((*it)->gone(now))
      it = ending_.erase(it);
    else
      ++it;
  }
  // Runs again every 100 ms only while some helper has yet to leave; end and a failed start arm it
  // anew.
  if (!ending_.empty()) sweep_.start(kSweepMs);
  return false;
}

}  // namespace coproc
