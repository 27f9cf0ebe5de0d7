// The server-side hub of the control channel: every accepted local control
// connection becomes its own MsgIpc named "CtrlComms" (non-blocking, logging
// discarded messages, answering unknown names with "badMsg", handling a
// message only once its frame is whole), and the one set
// of handlers that the server's modules register here is installed on all of
// them. Only peers running as root or as the server's own user are served:
// any other peer, or one whose credentials cannot be read, is logged and
// closed before any handler sees it. Runs on the server's main loop thread.
#pragma once

#include <list>
#include <map>

#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"

namespace io {

class CtrlComms : public IoAcceptor, public MsgIpc::Callback {
 public:
  CtrlComms();
  // Drops every connection.
  ~CtrlComms() override;

  // handlers[name] = reader, and on every live connection.
  void addReader(const char* name, MsgIpc::Reader* reader);
  void removeReader(const char* name);
  void removeReader(MsgIpc::Reader* reader);
  bool hasConnection(MsgIpc* ipc) const;
  int connectionCount() const noexcept { return int(connections_.size()); }

  void ioAccept(Io* io) override;
  void ipcClosed(MsgIpc* ipc) override;

 private:
  // Whether the peer of `io` may use the control channel; logs a refusal.
  bool peerAllowed(Io* io);

  std::map<plat::String, MsgIpc::Reader*, plat::StringLess> handlers_;
  std::list<plat::SharedPtr<MsgIpc>> connections_;
};

}  // namespace io
