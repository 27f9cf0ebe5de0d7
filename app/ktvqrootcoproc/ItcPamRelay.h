// The root coprocess's side of the interactive PAM conversations of an
// unprivileged server ("ItcPamBegin", "ItcPamContinue", "ItcPamEnd" on the
// channel "root"): each conversation runs in a `ktvqpamhelper -mode=Itc`
// child of this process, under this process's own PAM service, and its
// results go back to the server with this process's handle. Nothing here
// waits: the helpers' answers come through the event loop, so other
// requests and held answers go on meanwhile.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "app/ktvqrootcoproc/FailureDelay.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"

namespace coproc {

class ItcPamRelay : private io::MsgIpc::Reader, private plat::Timer::Callback {
 public:
  // At most this many conversations run at once.
  static constexpr size_t kMaxConversations = 32;
  // How long a helper may take to answer one request.
  static constexpr int kAnswerTimeoutMs = 30000;

  // `delay` (not owned): a user whose failures are being delayed is refused
  // at once, without asking PAM, and every result counts as a check.
  ItcPamRelay(io::MsgIpc* channel, FailureDelay* delay);
  ~ItcPamRelay() override;
  ItcPamRelay(const ItcPamRelay&) = delete;
  ItcPamRelay& operator=(const ItcPamRelay&) = delete;

  // The helper to run; by default `ktvqpamhelper` beside this executable.
  void setHelperPath(const char* path) { helperPath_ = plat::String(path); }
  size_t conversations() const noexcept { return conversations_.size(); }

 private:
  class Conversation;
  friend class Conversation;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void begin(rdr::InStream& in);
  void forwardContinue(rdr::InStream& in);
  // A result from a helper, sent on under the server's handle.
  void resultFromHelper(Conversation* c, const char* name, int32_t result,
                        const std::vector<uint8_t>& rest);
  // Answers the server's waiting request with a failure.
  void failRequest(const char* name, const char* text);
  void end(uint32_t handle);
  // Closes ended conversations and waits, from the loop, for their helpers.
  bool handleTimeout(plat::Timer* timer) override;

  io::MsgIpc* channel_;
  FailureDelay* delay_;
  plat::String helperPath_;
  uint32_t nextHandle_ = 0;
  std::map<uint32_t, std::unique_ptr<Conversation>> conversations_;
  // Ended conversations whose helper is given time to leave.
  std::list<std::unique_ptr<Conversation>> ending_;
  plat::Timer sweep_{this};
};

}  // namespace coproc
