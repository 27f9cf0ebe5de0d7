// The configuration-helper side of the "ConfigHelper" channel: a parent
// process (an options dialog) that launched this program with
// "-configHelper" reads the parameters as XML, sends a new configuration as
// XML, saves single settings, and uses the persistent key store through it.
// The channel is blocking and serves one request at a time.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/PersistentStore.h"

namespace io {
class Io;
}

namespace score {

class ConfigHelper : public io::MsgIpc::Reader {
 public:
  // Largest "setXML" document accepted.
  static constexpr unsigned kMaxXml = 1048576;

  // The channel takes the transport; the store stays the caller's.
  ConfigHelper(io::Io* transport, os::PersistentStore* store);
  ~ConfigHelper() override;

  // Serves requests until the parent's stream ends or the channel fails.
  void run();
  // The text of the failure that ended the channel, or empty.
  const char* lastError() const noexcept { return callback_.error.c_str(); }

  // "dumpXML", "setXML", "saveSetting"; another name throws plat::Exception
  // "Bad message '%s'".
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

 private:
  // Logs and keeps a channel failure; the channel closes itself.
  struct Failures : io::MsgIpc::Callback {
    void ipcClosed(io::MsgIpc*) override {}
    void ipcError(io::MsgIpc*, const plat::Exception& e) override;
    plat::String error{""};
  };

  Failures callback_;
  io::MsgIpc channel_;
  os::PersistentStoreBlockingHelper storeHelper_;
};

}  // namespace score
