// Checks of a Unix user's password ("Upc") or account rules ("Uac") through
// PAM: over the root coprocess channel, through a `ktvqpamhelper` child per
// check, or in this process, whichever is available first.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

namespace os {
class LaunchProcess;
}
namespace plat {
class BoolParameter;
class StringParameter;
}  // namespace plat

namespace sysauth {

class UserPasswdCheck {
 public:
  // The back-end cannot run here.
  class NotAvailable : public plat::Exception {
   public:
    explicit NotAvailable(const char* text) : plat::Exception(text) {}
  };

  virtual ~UserPasswdCheck() = default;
  // True when the check passed; the user name may then be replaced by the
  // one the back-end settled on.
  virtual bool check(plat::String& user, const char* password) = 0;

  void setApplicationName(const char* name);
  void setAccountCheck(bool on) noexcept { accountCheck_ = on; }
  const char* applicationName() const noexcept { return appName_.c_str(); }
  bool accountCheck() const noexcept { return accountCheck_; }

 protected:
  plat::String appName_;
  bool accountCheck_ = true;
};

// The longest user name a check accepts: the request's short string holds
// no more, and a cut name would name another account.
constexpr int kMaxCheckUserName = 255;
// Helper and coprocess answers are bounded by these.
constexpr unsigned kMaxResultText = 1024;
// How long a helper or the coprocess may take to answer.
constexpr int kCheckTimeoutMs = 30000;

// A check answered by the peer of a channel.
class UpcIpc : public UserPasswdCheck, public io::MsgIpc::Reader {
 public:
  // Told when a result message has been read (for checks that do not wait).
  class ResultCallback {
   public:
    virtual ~ResultCallback() = default;
    virtual void resultArrived(UpcIpc* check) = 0;
  };

  UpcIpc(io::MsgIpc* channel, const char* requestName);
  ~UpcIpc() override;
  // writeRequest, wait for the result, takeResult.
  bool check(plat::String& user, const char* password) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void ipcStateChanged(io::MsgIpc* ipc) override;

  // Sends the request, numbered for its result; false (nothing sent) for a
  // user name too long.
  bool writeRequest(const plat::String& user, const char* password);
  // The answer of the last result: true when passed (the user name then
  // replaced), false when refused; the peer's errors are thrown.
  bool takeResult(plat::String& user);
  void setResultCallback(ResultCallback* cb) noexcept { resultCallback_ = cb; }

  // A request whose result reaches `cb` from the event loop (the peer
  // answers in order); false (nothing sent) for a user name too long.
  bool startRequest(const plat::String& user, const char* password, ResultCallback* cb);
  // The result for `cb` is dropped when it comes.
  void withdraw(ResultCallback* cb);
  // Tells every waiting callback that no result will come (the channel
  // failed); each then finds status 4 with `why`.
  void failWaiting(const char* why);

 protected:
  virtual void writeRequestExtra(rdr::OutStream& out);

 private:
  void deliver(ResultCallback* cb);

  io::MsgIpc* channel_;
  ResultCallback* resultCallback_ = nullptr;
  // One entry per request sent, oldest first: the callback of a request
  // started without waiting (null once withdrawn), or none for check's own.
  // A result names its request's number (the coprocess answers a delayed
  // one late); a result without one is the oldest request's.
  struct Waiter {
    ResultCallback* cb;
    bool async;
    uint32_t id;
  };
  std::deque<Waiter> waiting_;
  bool syncAnswered_ = false;
  uint32_t nextId_ = 0;
  plat::String requestName_;
  plat::String resultName_;
  unsigned status_ = 1;
  uint32_t reason_ = 0;
  plat::String message_, type_, resultUser_;
};

class UpcPamIpc : public UpcIpc {
 public:
  explicit UpcPamIpc(io::MsgIpc* channel) : UpcIpc(channel, "UpcPam") {}

 protected:
  void writeRequestExtra(rdr::OutStream& out) override;
};

class UacPamIpc : public UpcIpc {
 public:
  explicit UacPamIpc(io::MsgIpc* channel) : UpcIpc(channel, "UacPam") {}

 protected:
  void writeRequestExtra(rdr::OutStream& out) override;
};

class UpcPamDirect : public UserPasswdCheck {
 public:
  bool check(plat::String& user, const char* password) override;
};

class UacPamDirect : public UserPasswdCheck {
 public:
  bool check(plat::String& user, const char* password) override;
};

// One `ktvqpamhelper` child per check, started with "-mode=Upc" or
// "-mode=Uac".
class PamViaHelper : public UserPasswdCheck {
 public:
  explicit PamViaHelper(bool account) : account_(account) {}
  bool check(plat::String& user, const char* password) override;
  // The program to run; by default `ktvqpamhelper` beside the executable.
  void setHelperPath(const char* path) { helperPath_ = plat::String(path); }
  // The helper beside this executable, or null.
  static plat::String findHelper();
  // The helper to run: `path`, else the one beside this executable; as
  // root it must be trusted. Throws when there is none.
  static plat::String resolveHelper(const char* path);
  // A launcher for the helper with a socket to it (the parent's end in
  // *parentFd, owned by the caller); not yet launched.
  static std::unique_ptr<os::LaunchProcess> prepareHelper(const char* path, bool account,
                                                          int detachLevel, int* parentFd);
  // The same for a mode argument such as "-mode=Itc".
  static std::unique_ptr<os::LaunchProcess> prepareHelper(const char* path, const char* mode,
                                                          int detachLevel, int* parentFd);
  // A new check of the mode on the channel.
  static std::unique_ptr<UpcIpc> makeIpcCheck(bool account, io::MsgIpc* channel);

 private:
  bool account_;
  plat::String helperPath_;
};

class UpcPamViaHelper : public PamViaHelper {
 public:
  UpcPamViaHelper() : PamViaHelper(false) {}
};

class UacPamViaHelper : public PamViaHelper {
 public:
  UacPamViaHelper() : PamViaHelper(true) {}
};

// The check of system authentication.
class UpcUnix {
 public:
  bool check(plat::String& user, const char* password);
};

plat::StringParameter& pamApplicationNameParam();
plat::BoolParameter& pamAccountCheckParam();

UserPasswdCheck* getUserPasswdChecker();
// Null while `PamAccountCheck` is off.
UserPasswdCheck* getUserAccountChecker();
// The channel "root" to the coprocess, or null (always for root).
io::MsgIpc* getRootHelperIpc();

// The descriptor `value` names when it is a Unix stream socket whose peer
// is root, made close-on-exec; else -1.
int acceptCoprocessFd(const char* value);

// While one of these exists for the root channel, the event loop reads it:
// a reply is awaited without blocking.
class RootChannelWatch {
 public:
  explicit RootChannelWatch(io::MsgIpc* channel);
  ~RootChannelWatch();
  RootChannelWatch(const RootChannelWatch&) = delete;
  RootChannelWatch& operator=(const RootChannelWatch&) = delete;

 private:
  bool counted_;
};

// While requests on the root channel wait without blocking, the event loop
// reads the channel; code that reads it synchronously holds one of these.
class RootChannelSyncScope {
 public:
  RootChannelSyncScope();
  ~RootChannelSyncScope();
  RootChannelSyncScope(const RootChannelSyncScope&) = delete;
  RootChannelSyncScope& operator=(const RootChannelSyncScope&) = delete;
};

}  // namespace sysauth
