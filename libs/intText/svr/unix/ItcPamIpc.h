// The server's side of a PAM conversation over a channel ("ItcPamBegin",
// "ItcPamContinue", "ItcPamEnd"; answered by "ItcPamBeginResult" and
// "ItcPamContinueResult"). Each request waits synchronously for its reply,
// bounded by the channel transport's time-out.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "libs/intText/ElementListReader.h"
#include "libs/intText/svr/unix/InteractiveTextCheck.h"

namespace intText {

class ItcPamIpc : public InteractiveTextCheck, public io::MsgIpc::Reader {
 public:
  // The longest user name a begin carries. A longer one is refused
  // without asking: cut, it could name another account.
  static constexpr unsigned kMaxUserName = 1024;
  // The longest texts a reply may carry.
  static constexpr unsigned kMaxText = 1024;

  ItcPamIpc(io::MsgIpc* channel, const char* serviceName, bool accountCheck);
  ~ItcPamIpc() override;
  ItcPamIpc(const ItcPamIpc&) = delete;
  ItcPamIpc& operator=(const ItcPamIpc&) = delete;

  int32_t begin(plat::String& user, ElementList& elements, plat::String& condition) override;
  int32_t continueWith(int32_t handle, const ResponseMap& answers, plat::String& user,
                       ElementList& elements, plat::String& condition) override;
  void end(int32_t handle) override;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

 private:
  // Waits for the reply `name` and turns it into the result.
  int32_t await(const char* name, plat::String& user, ElementList& elements,
                plat::String& condition);

  io::MsgIpc* channel_;
  int32_t result_ = GENERAL_FAILURE;
  uint32_t closeReason_ = 0;
  plat::String errorText_, errorType_, resultUserName_, condition_;
  ElementListReader elements_;
  ElementList prompt_;
  // A reply read in part: 1 its result, 2 also its elements.
  int stage_ = 0;
  int32_t partResult_ = 0;
  ElementList partPrompt_;
  bool answered_ = false;
};

}  // namespace intText
