// Log forwarding, receiving side: a log source whose messages come from child
// programs over their named-message channels ("logMsg": U32 level, U8-length
// source name, U32-length text of at most 1024 bytes) and which tells each
// channel up to which level it wants messages ("setLogLevel": U32 level).
// Every change of this source's threshold (a change of `Log`) is sent to all
// its channels; a recomputation that leaves a channel's level as last sent
// sends nothing. Received lines are logged as "%s: %s" (source name, text)
// without the threshold check. Runs on the thread of its channels' loop.
//
// (Lives in the io library because it needs MsgIpc; plat must not include io.)
#pragma once

#include <map>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

class LogSrcViaIpc : public plat::LogSrc, public MsgIpc::Reader {
 public:
  static constexpr int kMaxText = 1024;

  // `name` is kept, not copied (a literal). Like every plat::LogSrc it stays
  // registered for the rest of the process: never destroy one.
  explicit LogSrcViaIpc(const char* name);
  // Unregisters from every channel.
  ~LogSrcViaIpc() override;

  // add: serve `ipc` ("logMsg"), record `level` for it (-1: follow this
  // source's threshold) and send it "setLogLevel" at once. Not add: stop
  // serving it.
  void setIpc(MsgIpc* ipc, bool add, int level = -1);
  // "setLogLevel" with the channel's level (or the threshold for -1),
  // flushed.
  void sendLevel(MsgIpc* ipc);
  bool serves(MsgIpc* ipc) const { return channels_.count(ipc) != 0; }

  void updateThreshold() override;
  bool readMsg(const char* name, rdr::InStream& in, MsgIpc* ipc) override;
  // A destroyed channel is forgotten, so that no level is sent to it later.
  void ipcDestroyed(MsgIpc* m) override;

 private:
  struct Channel {
    int level;  // -1: follow the threshold
    int sent;   // the level last sent
  };
  int levelFor(const Channel& c) const { return c.level == -1 ? getThreshold() : c.level; }

  std::map<MsgIpc*, Channel> channels_;
};

}  // namespace io
