// Turns the agent's "captureBroken" (U8: 0 capture works again, else it
// fell back to polling) into the status event "CaptureBroken".
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/StatusDb.h"

namespace score {
class SModuleMgr;
}

namespace smisc {

class CaptureBrokenStatusIssue : public io::MsgIpc::Reader {
 public:
  // Reads "captureBroken" on `agent` (may be null).
  CaptureBrokenStatusIssue(io::MsgIpc* agent, score::SModuleMgr* core);
  ~CaptureBrokenStatusIssue() override;
  CaptureBrokenStatusIssue(const CaptureBrokenStatusIssue&) = delete;
  CaptureBrokenStatusIssue& operator=(const CaptureBrokenStatusIssue&) = delete;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

 private:
  score::SModuleMgr* core_;
  score::StatusDb::Owner owner_;
};

}  // namespace smisc
