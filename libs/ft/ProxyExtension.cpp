/*
 * Owns the window connections from accept() until removeProxyConn(), which closing by the peer and
 * closeAll() both go through.
 */
#include "libs/ft/ProxyExtension.h"

#include <algorithm>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/ft/ProxyConn.h"
#include "libs/ft/ProxyUploadManager.h"

namespace ft {

ProxyExtension::ProxyExtension() = default;

ProxyExtension::~ProxyExtension() {
  // Must run while the extension is still whole, because ~ProxyConn calls back into it.
  closeAll();
}

void ProxyExtension::accept(io::Io* io) {
  std::unique_ptr<ProxyConn> conn;
  try {
    conn = std::make_unique<ProxyConn>(this, io, static_cast<ProxyConnCallback*>(this));
  } catch (plat::Exception&) {
    // The transport is shut down here, as no connection was stored to do it later.
    io->shutdown(false, false);
    throw;
  }
  conns.push_back(std::move(conn));
}

void ProxyExtension::processFileError(rfb::Connection* conn, const FileId& id,
                                      const char* message) {
  proxy::noteDestinationFailure(this, conn, id, message);
  Extension::processFileError(conn, id, message);
}

void ProxyExtension::removeProxyConn(ProxyConn* conn) {
  auto it = std::find_if(conns.begin(), conns.end(),
                         [conn](const std::unique_ptr<ProxyConn>& c) { return c.get() == conn; });
  if (it == conns.end()) return;
  // Taken out of the list before closing, the connection is destroyed on return, after its
  // transport has ended as ~ProxyConn requires.
  std::unique_ptr<ProxyConn> gone = std::move(*it);
  conns.erase(it);
  gone->closeTransport();
}

void ProxyExtension::closeAll() {
  while (!conns.empty()) removeProxyConn(conns.back().get());
}

}  // namespace ft
