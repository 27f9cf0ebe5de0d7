// The file-transfer extension towards the desktop user's file-transfer
// window: the same protocol as the viewers' extension, over the window
// connections it owns.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/io/Listener.h"
#include "libs/ft/Extension.h"
#include "libs/ft/ProxyConnCallback.h"

namespace io {
class Io;
}

namespace ft {

class ProxyConn;

class ProxyExtension : public Extension, public io::IoAcceptor, private ProxyConnCallback {
 public:
  ProxyExtension();
  // Closes every window connection.
  ~ProxyExtension() override;

  const char* getName() override { return "FileTransfer"; }
  // The window is the desktop user's own program.
  bool isAllowed(rfb::Connection*) override { return true; }
  bool wantCompression(rfb::Connection*) override { return false; }
  // A failed sink's text also reaches the source of a relayed file.
  void processFileError(rfb::Connection* conn, const FileId& id, const char* message) override;

  // A new window connection over `io`, whose first bytes are exchanged.
  virtual void accept(io::Io* io);
  void ioAccept(io::Io* io) override { accept(io); }

  // Forgets the connection, shuts its transport down and destroys it.
  void removeProxyConn(ProxyConn* conn);
  void closeAll();
  size_t connectionCount() const noexcept { return conns.size(); }

 private:
  void proxyConnClosed(ProxyConn* conn) override { removeProxyConn(conn); }

  std::vector<std::unique_ptr<ProxyConn>> conns;
};

}  // namespace ft
