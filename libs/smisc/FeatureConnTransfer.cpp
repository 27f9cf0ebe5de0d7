/*
 * Passes an accepted viewer connection from one process to another over a Unix-domain socket, and
 * contains both ends of that exchange. On the sending side processArg leads to runTransferMode,
 * which rearranges the standard descriptors, connects to the server's socket, checks the peer's
 * credentials and runs a private event loop until the outcome is known. On the receiving side
 * SModuleConnTransfer listens, keeps each incoming transfer in transfers_ until it reports done or
 * failed, and filters the viewer's address before the transport goes to the acceptor. Both sides
 * build the socket path with serverSocketPath from the same name.
 */
#include "libs/smisc/FeatureConnTransfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/svr/HostsAlias.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ServerMode.h"
#include "libs/smisc/ConnTransferOut.h"
#include "libs/smisc/CtrlSocketPath.h"

namespace smisc {

namespace {

plat::LogSrc connTransferModuleLog("SModuleConnTransfer");

constexpr const char* kConnTransferOption = "-connTransfer";
constexpr const char* kConnTransferSocketName = "ConnTransfer";
constexpr int kTransferTimeoutMs = 10000;

// The connection object of the transfer mode: it never speaks to the viewer,
// it only holds the transport until the server has taken it.
class SConnectionSend : public rfb::SConnection {
 public:
  SConnectionSend() : closeReason_("", "", rfb::ConnClose::kError) {}
  ~SConnectionSend() override {
    // A transport still attached at this point is shut down with the object.
    if (io) io->shutdown(false, false);
    io = nullptr;
  }
  void close(const rfb::ConnClose& reason) override {
    closed_ = true;
    closeReason_ = reason;
  }
  // Takes ownership and keeps the session alive as long as this object; nothing here reads it.
  void setSession(std::unique_ptr<kqauth::SSession> s) override { session_ = std::move(s); }

  bool closed() const noexcept { return closed_; }
  const rfb::ConnClose& closeReason() const noexcept { return closeReason_; }

 private:
  bool closed_ = false;
  rfb::ConnClose closeReason_;
  std::unique_ptr<kqauth::SSession> session_;
};

[[noreturn]] void throwDup(bool haveErrorFd) {
  // errno is saved first because close() and dup2() may overwrite it. With a launcher descriptor,
  // stderr is pointed back at it before the throw, so that the error text does not end in
  // /dev/null.
  int err = errno;
  if (haveErrorFd) {
    ::close(2);
    dup2(3, 2);
  }
  throw plat::SystemException("dup", err);
}

// The viewer's socket moves off descriptor 0; 0 and 1 become /dev/null, and
// 2 the launcher's descriptor 3 when there is one, else /dev/null.
int takeViewerSocket() {
  // Descriptor 3 is probed before open(), which returns the lowest free number and could itself
  // become 3. With only 0 to 2 open, nul is 3 and viewer 4; with 3 also given, nul is 4 and viewer
  // 5.
  bool haveErrorFd = fcntl(3, F_GETFD) != -1;
  int nul = open("/dev/null", O_RDWR);
  if (nul < 0) throwDup(haveErrorFd);
  if (dup2(nul, 2) < 0 || dup2(nul, 1) < 0) throwDup(haveErrorFd);
  // The socket has to be duplicated before descriptor 0 is overwritten, or this process could lose
  // its only reference to it.
  int viewer = dup(0);
  if (viewer < 0 || dup2(nul, 0) < 0) throwDup(haveErrorFd);
  // A nul below 3 is itself one of the standard descriptors and must stay open.
  if (nul >= 3) ::close(nul);
  if (haveErrorFd && viewer != 3 && dup2(3, 2) < 0) throwDup(haveErrorFd);
  return viewer;
}

}  // namespace

plat::BoolParameter& FeatureConnTransfer::allowParam() {
  static plat::BoolParameter param("AllowConnTransferRfb",
                                   "Allow TVQ connections via the ConnTransfer socket", true, true);
  return param;
}

FeatureConnTransfer::FeatureConnTransfer(score::SFeatureManager* manager)
    : score::SFeature("ConnTransfer", manager) {
  // The call creates the function-local static, so the parameter exists as soon as the feature
  // does.
  allowParam();
}

bool FeatureConnTransfer::processArg(char*** cursor) {
  const char* arg = **cursor;
  // Only the prefix is compared, so "-connTransfer=quit" matches too; runTransferMode looks for
  // the "=quit" part itself.
  if (std::strncmp(arg, kConnTransferOption, std::strlen(kConnTransferOption)) != 0) return false;
  uint32_t display =
      score::serverMode() == score::kModeVirtual ? getServerManager()->getDisplayNumber() : 0;
  runTransferMode(arg, display);
}

void FeatureConnTransfer::addModule(score::SModuleMgr* core) {
  registerModule(new SModuleConnTransfer(core), true);
}

void runTransferMode(const char* arg, uint32_t displayNumber) {
  int viewerFd = takeViewerSocket();
  bool quit = std::strstr(arg, "=quit") != nullptr;
  std::unique_ptr<rfb::ConnClose> outcome;
  {
    // The program's own loop exists already but does not run yet.
    io::FdSelectManager loop(true);
    // Declared after the loop, so it is destroyed while the loop still exists.
    SConnectionSend conn;
    // The wait below ends only when conn is closed and this flag is set, because the transfer
    // object holds pointers to both. Once conn is closed the wait is limited to 1000, so the flag
    // is checked again even if no further event arrives.
    bool transferGone = false;
    {
      plat::String path = serverSocketPath(kConnTransferSocketName, displayNumber, 0);
      auto* sock = new os::UnixIo(path.c_str(), -1, false);
      os::LaunchIoPtr viewer = os::ioFromFd(viewerFd);
      try {
        // The peer must be root (uid 0) in service mode, otherwise this process's effective user.
        // No ConnTransferOut owns the socket yet, so a failed check shuts it down here.
        os::namedPipeCredCheck(sock, score::serverMode() == score::kModeService ? 0 : geteuid());
      } catch (...) {
        sock->shutdown(false, false);
        throw;
      }
      auto* out = new ConnTransferOut(sock, &conn, quit, kTransferTimeoutMs);
      out->setGoneFlag(&transferGone);
      // Until this release an exception leaves the viewer socket to the smart pointer; from here
      // conn holds it.
      conn.ioAccept(viewer.release());
    }
    while (!conn.closed() || !transferGone) loop.processEvents(conn.closed() ? 1000 : -1);
    // The reason is copied because conn ends with this block, before the outcome is evaluated.
    outcome = std::make_unique<rfb::ConnClose>(conn.closeReason());
  }
  // The server has the connection: that is success, said as such.
  if (!*outcome->message() || outcome->reason() == rfb::ConnClose::kTransferred) {
    if (*outcome->message()) std::fprintf(stderr, "%s\n", outcome->message());
    std::fflush(stderr);
    std::exit(0);
  }
  throw rfb::ConnClose(*outcome);
}

SModuleConnTransfer::SModuleConnTransfer(score::SModuleMgr* core)
    : score::SModule(core), filter_("") {
  filter_.acceptor = core->getConnAcceptor();
}

SModuleConnTransfer::~SModuleConnTransfer() {
  // The set is swapped into a local one, so a callback that erases from transfers_ during
  // withdraw() cannot invalidate the iteration. Exceptions are swallowed so that none leaves the
  // destructor.
  std::set<ConnTransferIn*> pending;
  pending.swap(transfers_);
  for (ConnTransferIn* t : pending) {
    try {
      t->withdraw();
    } catch (plat::Exception&) {
    }
  }
  listener_.reset();
}

const char* SModuleConnTransfer::listeningPath() const {
  return listener_ ? listener_->path() : nullptr;
}

void SModuleConnTransfer::configChanged(score::SModuleMgr* core) {
  // Assigning a new filter replaces the whole object, so the acceptor has to be set again after
  // it.
  filter_ = io::IpFilter(svr::ipClientAddressesParam().c_str());
  filter_.acceptor = core->getConnAcceptor();
  if (!FeatureConnTransfer::allowParam()) {
    listener_.reset();
    return;
  }
  // An existing listener is kept across configuration changes. After a failed attempt listener_ is
  // null, so the next change tries again.
  if (listener_) return;
  try {
    plat::String path = serverSocketPath(kConnTransferSocketName, core->getDisplayNumber(),
                                         core->getInstanceNumber());
    os::NamedPipeListener::Params params;
    params.path = path;
    params.makeDir = true;
    params.ownerOnly = true;
    listener_ = std::make_unique<os::NamedPipeListener>(params);
    listener_->setAcceptor(this);
    connTransferModuleLog.info("listening on %s", path.c_str());
  } catch (plat::Exception& e) {
    listener_.reset();
    connTransferModuleLog.error("Not listening: %s", e.str());
  }
}

void SModuleConnTransfer::ioAccept(io::Io* sock) {
  connTransferModuleLog.info("Connection transfer starting");
  // Stays null if the constructor throws, which tells the handler that the socket is still its own
  // to shut down.
  ConnTransferIn* t = nullptr;
  try {
    t = new ConnTransferIn(sock, this);
    transfers_.insert(t);
  } catch (plat::Exception& e) {
    connTransferModuleLog.error("%s", e.str());
    if (!t) sock->shutdown(false, false);
  }
}

svr::SConn* SModuleConnTransfer::transferArrived(ConnTransferIn*, io::Io* transport,
                                                 const io::IpInfo& peer) {
  // A local (Unix-domain) connection has no address to filter.
  int action = io::IpFilter::ACCEPT;
  if (peer.family() != 0) action = filter_.verify(peer);
  if (action == io::IpFilter::REJECT) throw plat::Exception(0, "Connection rejected by IP filter");
  if (!filter_.acceptor) throw plat::Exception(0, "Connection rejected");
  // The transport must be applied first: the lookup below finds the connection that was made for
  // it. The result is null when the core has no server.
  filter_.apply(transport, action);
  svr::SServerRfb* server = getCore()->getServer();
  return server ? server->findConnByIo(transport) : nullptr;
}

void SModuleConnTransfer::transferDone(ConnTransferIn* transfer, bool quit) {
  // The transfer that finished last decides: one with quit followed by one without leaves the flag
  // false.
  quitOnClose_ = quit;
  transfers_.erase(transfer);
}

void SModuleConnTransfer::transferFailed(ConnTransferIn* transfer) {
  transfers_.erase(transfer);
}

void SModuleConnTransfer::clientsActive(bool active, score::SModuleMgr* core) {
  if (active || !quitOnClose_) return;
  connTransferModuleLog.info("Shutting down server as connection specified QuitOnClose");
  core->quit(nullptr);
}

}  // namespace smisc
