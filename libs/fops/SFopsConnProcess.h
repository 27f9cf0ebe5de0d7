// One viewer connection's file-operations helper: started as the desktop
// user on the first payload, fed the payloads collected while it starts in
// one initial "fops" message, and started again on the next payload after
// it failed or went away.
#pragma once

#include <memory>
#include <string>

#include "kqcore/base/io/MsgIpc.h"
#include "libs/fops/SFopsProxy.h"
#include "libs/score/UserHelper.h"

namespace rfb {
class Connection;
}

namespace fops {

class SFopsConnProcess : public score::UserHelperCallback, public io::MsgIpc::Callback {
 public:
  // A launcher that never runs the program (a test's) may be handed the
  // helper beside this executable (it must be executable) without the check
  // that root may run it:
  // a test binary in a shared temporary directory would fail that check.
  // Null restores the normal lookup.
  static void useUncheckedHelperPath(const char* path);
  // The helper program; plat::SystemException (ENOENT) when it is missing,
  // and the refusal when root may not run it.
  static plat::String helperPath();

  // Payload bytes held while a helper starts; beyond that the viewer's file
  // operations fail rather than the server's memory growing.
  static constexpr size_t kMaxPending = 1 << 20;
  static constexpr const char* kProgram = "ktvqfopshelper";

  // `helper` and `ui` may be null.
  SFopsConnProcess(rfb::Connection* conn, io::MsgIpc* ui, score::UserHelper* helper);
  ~SFopsConnProcess() override;

  // True once the payload has been consumed whole.
  bool processMsg(rdr::InStream& in);
  void launchHelper();

  void launched(score::UserHelper* helper, os::LaunchIoPtr& io) override;
  void launchFailed(score::UserHelper* helper, const plat::Exception& e) override;
  void ipcClosed(io::MsgIpc* channel) override;

  bool isLaunching() const noexcept { return launching_; }
  bool isConnected() const noexcept { return channel_.isConnected(); }
  size_t pendingBytes() const noexcept { return pending_.size(); }

 private:
  // Ends the current launch as failed: nothing collected for it survives.
  void failLaunch(const plat::Exception& e);
  bool relay(rdr::InStream& in);
  bool collect(rdr::InStream& in);
  // Consumes the rest of the payload unread.
  bool drop(rdr::InStream& in);

  rfb::Connection* conn_;
  io::MsgIpc* ui_;
  score::UserHelper* helper_;
  io::MsgIpc channel_;
  std::unique_ptr<SFopsProxy> proxy_;
  std::string pending_;
  bool launching_ = false;
  // The viewer overran kMaxPending during this launch: the rest of its
  // payloads are dropped until the launch ends.
  bool overflowed_ = false;
  // The payload being dropped is not yet at its end.
  bool dropping_ = false;
  // A viewer payload has been partly consumed.
  bool inPayload_ = false;
};

}  // namespace fops
