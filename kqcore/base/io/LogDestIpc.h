// Log forwarding, sending side: the log destination "ipc" of a child program.
// Any thread may log to it; messages are queued (at most 1000, then one
// marker "Too many messages, discarding further ones") until the receiver's
// "setLogLevel" arrives, and are sent as "logMsg" from the loop thread that
// set the channel, woken by a plat::Kicker. The received level becomes the
// destination's own level, so every source routed to "ipc" admits exactly
// what the receiver wants.
//
// Creating the instance installs plat's ipc-flush hook, so that a fatal
// assertion's messages reach the receiver before the process aborts.
// (Lives in the io library because it needs MsgIpc; plat must not include io.)
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Kicker.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/String.h"

namespace io {

class LogDestIpc : public plat::LogDest, public plat::Kickee, public MsgIpc::Reader {
 public:
  static constexpr int kCapacity = 1000;
  static constexpr int kMaxSrcName = 255;
  static constexpr int kMaxText = 1024;

  struct Entry {
    int level;
    plat::String srcName;
    plat::String text;
  };

  // The process-wide destination, made on first use (never destroyed).
  static LogDestIpc& instance();
  // For a child program of the server: every source's messages go to this
  // destination, the server choosing the level; logging counts as set up.
  static void routeAllLogging();

  // Under the lock: leaves the previous channel, takes `ipc` (or none) and
  // waits for its level again (until then nothing is filtered by an earlier
  // receiver's level). With a channel, the kicker is made on the calling
  // thread, whose loop will send.
  void setIpc(MsgIpc* ipc);
  MsgIpc* getIpc();
  // Sends the queue when the level has been received (loop thread).
  void flush();
  bool levelReceived();
  int queued();
  // Drops every queued message.
  void discardQueue();

  void write(int level, const char* srcName, const char* text) override;
  void kicked(plat::Kicker* kicker) override;
  bool readMsg(const char* name, rdr::InStream& in, MsgIpc* ipc) override;
  void ipcDestroyed(MsgIpc* m) override;

 private:
  LogDestIpc();

  plat::Mutex mutex_;
  std::vector<Entry> queue_;
  MsgIpc* channel_ = nullptr;
  bool levelReceived_ = false;
  std::unique_ptr<plat::Kicker> kicker_;
};

}  // namespace io
