/*
 * Joins two extensions, one for viewers and one for the user's window, and acts as connection
 * manager of both. Messages from the user interface arrive in readMsg: one picks the target of the
 * window's shares, the other starts an outgoing connect whose Io goes to the window extension once
 * the echo bytes are written. Status and client changes both lead to setEnabled, which applies the
 * current parameter. A connect attempt stays in a list until a later request reaps it, so its own
 * callbacks do not delete it.
 */
#include "libs/ft/SModuleFt.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/ftCommon/FtMessages.h"
#include "libs/ftCommon/ShareFiles.h"
#include "libs/score/SModuleMgr.h"

namespace ft {

namespace {

plat::LogSrc moduleLog("SModuleFt");
[[maybe_unused]] const int catalogue = ftCommon::registerFtTranslations();

constexpr int kEchoLength = 8;

bool isLoopback(const io::IpInfo& a) {
  int len = 0;
  const unsigned char* b = a.binaryAddress(&len);
  if (a.family() == AF_INET6) return len == 16 && std::memcmp(b, &in6addr_loopback, 16) == 0;
  return len == 4 && b[0] == 127;
}

}  // namespace

// One connect to a window endpoint, with the bytes to echo once connected.
class WindowConnect : public io::IoConnected {
 public:
  WindowConnect(SModuleFt* module, const io::IpInfo& address, const char* name,
                const uint8_t* bytes)
      : module(module), connector(address, name) {
    std::memcpy(echo, bytes, kEchoLength);
  }
  void start() { connector.start(this); }
  void connected(io::IoConnector*, io::Io* io) override {
    done = true;
    module->windowConnected(this, io);
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    done = true;
    module->windowConnectFailed(this, e);
  }

  SModuleFt* module;
  io::TcpAddrConnector connector;
  uint8_t echo[kEchoLength];
  // Set by either callback; reapAttempts deletes only such attempts, so a connect still under way
  // keeps its object.
  bool done = false;
};

SModuleFt::SModuleFt(score::SModuleMgr* c) : score::SModule(c), core(c) {
  ipc = core->getUiIpc();
  if (ipc) {
    ipc->addReader("ftEndpoint", this);
    ipc->addReader("ftShareTarget", this);
  }
  viewers.setConnectionManager(this);
  window.setConnectionManager(this);
}

SModuleFt::~SModuleFt() {
  // Disabling comes first, while the extensions still have their manager and the channel can carry
  // the last state. The attempts follow, since they point back to this module.
  setEnabled(false);
  attempts.clear();
  viewers.setConnectionManager(nullptr);
  window.setConnectionManager(nullptr);
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

void SModuleFt::updateStatus(score::SModuleMgr*) {
  setEnabled(ftCommon::shareFilesParam());
}

void SModuleFt::clientsActive(bool, score::SModuleMgr*) {
  // The flag is not needed: setEnabled counts the authenticated clients itself and sends the new
  // state.
  setEnabled(ftCommon::shareFilesParam());
}

void SModuleFt::setEnabled(bool enabled) {
  core->setExtension(&viewers, enabled);
  if (!enabled) {
    viewers.removeAllConnections();
    window.closeAll();
  }
  svr::SServerRfb* server = core->getServer();
  bool viewersThere = enabled && server && server->countAuthenticatedClients() > 0;
  if (!ipc) return;
  try {
    rdr::FramedOutStream& os = ipc->writeMsg("FileTransferUi");
    os.writeU8(enabled ? 1 : 0);
    os.writeU8(viewersThere ? 1 : 0);
    os.endMsg(true);
  } catch (plat::Exception& e) {
    moduleLog.error("FileTransferUi: %s", e.str());
  }
}

// The whole message is read before anything is connected, so a refused endpoint leaves no bytes
// behind in the stream. Its error is logged and the message still counts as read.
bool SModuleFt::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(name, "ftShareTarget") == 0) {
    plat::String peer = in.readString8(true);
    plat::String local = in.readString8(true);
    setShareTarget(&window, peer.c_str(), local.c_str());
    return true;
  }
  plat::String endpoint = in.readString8(true);
  uint8_t buffer[kEchoLength];
  const uint8_t* echo = in.readBytes(buffer, kEchoLength);
  try {
    connectWindow(endpoint.c_str(), echo);
  } catch (plat::Exception& e) {
    moduleLog.error("%s", e.str());
  }
  return true;
}

void SModuleFt::connectWindow(const char* endpoint, const uint8_t* echo) {
  reapAttempts();
  plat::String host;
  int port = 0;
  io::parseEndpoint(endpoint, host, &port, -1, 0);
  io::IpInfo address;
  try {
    // Numeric only: a name would need a look-up and could lead anywhere.
    address = io::IpInfo(host.c_str(), port);
  } catch (plat::Exception&) {
    throw plat::Exception(0, "ftEndpoint: %s is not a loopback address", endpoint);
  }
  if (!isLoopback(address))
    throw plat::Exception(0, "ftEndpoint: %s is not a loopback address", endpoint);
  attempts.push_back(std::make_unique<WindowConnect>(this, address, host.c_str(), echo));
  attempts.back()->start();
}

// The echo is flushed before the extension takes the Io, because anything the extension wrote
// earlier would come ahead of it. If the echo fails, the connection is shut down and not handed
// over.
void SModuleFt::windowConnected(WindowConnect* attempt, io::Io* io) {
  try {
    io->out->writeBytes(attempt->echo, kEchoLength);
    io->out->flush();
  } catch (plat::Exception& e) {
    moduleLog.error("%s", e.str());
    io->shutdown(false, false);
    return;
  }
  try {
    window.accept(io);
  } catch (plat::Exception& e) {
    moduleLog.error("%s", e.str());
  }
}

void SModuleFt::windowConnectFailed(WindowConnect*, const plat::Exception& e) {
  moduleLog.error("%s", e.str());
}

// Runs only at the start of connectWindow, so a finished attempt waits in the list for the next
// endpoint or the destructor.
void SModuleFt::reapAttempts() {
  std::erase_if(attempts, [](const std::unique_ptr<WindowConnect>& a) { return a->done; });
}

}  // namespace ft
