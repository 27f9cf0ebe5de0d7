// PAM conversations each in a `ktvqpamhelper -mode=Itc` child of its own,
// spoken to over the channel "PamHelper" (ItcPamIpc, handle 0). The local
// handle of a conversation is the smallest number 0 or more not in use.
#pragma once

#include <map>
#include <memory>

#include "libs/intText/svr/unix/InteractiveTextCheck.h"

namespace os {
class LaunchProcess;
}
namespace io {
class MsgIpc;
}

namespace intText {

class ItcPamIpc;

class ItcPamViaHelper : public InteractiveTextCheck {
 public:
  // One running helper.
  struct HelperSession {
    HelperSession();
    // Closes the channel and waits for the helper: 2 s, then SIGKILL and 2 s
    // more, then the background reaper takes it. Never throws.
    ~HelperSession();
    std::unique_ptr<os::LaunchProcess> process;
    std::unique_ptr<io::MsgIpc> channel;
    std::unique_ptr<ItcPamIpc> check;
  };

  ItcPamViaHelper();
  ~ItcPamViaHelper() override;

  int32_t begin(plat::String& user, ElementList& elements, plat::String& condition) override;
  int32_t continueWith(int32_t handle, const ResponseMap& answers, plat::String& user,
                       ElementList& elements, plat::String& condition) override;
  void end(int32_t handle) override;

  // Launches one helper and builds its channel and check.
  static void startHelper(HelperSession& session, ItcPamViaHelper& owner);

  // The program to run; empty (the default): `ktvqpamhelper` beside this
  // executable.
  void setHelperPath(const char* path) { helperPath_ = plat::String(path ? path : ""); }
  size_t sessionCount() const noexcept { return sessions_.size(); }
  // The helper's pid of a conversation (tests), or -1.
  int helperPid(int32_t handle) const;

 private:
  HelperSession& find(int32_t handle);

  plat::String helperPath_;
  std::map<int32_t, std::unique_ptr<HelperSession>> sessions_;
};

}  // namespace intText
