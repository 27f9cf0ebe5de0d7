// The feature "ConnTransfer": a running server's local entry for viewer
// connections another process of the system has already accepted (the
// Unix-domain socket "ConnTransfer"), and the program mode `-connTransfer`
// that hands the socket on its standard input to such a server.
#pragma once

#include <memory>
#include <set>

#include "kqcore/base/io/IpFilter.h"
#include "kqcore/base/io/Listener.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/smisc/ConnTransferIn.h"

namespace os {
class NamedPipeListener;
}
namespace plat {
class BoolParameter;
}

namespace smisc {

class FeatureConnTransfer : public score::SFeature {
 public:
  explicit FeatureConnTransfer(score::SFeatureManager* manager);
  // `-connTransfer[=quit]`: never returns normally (see runTransferMode).
  bool processArg(char*** cursor) override;
  void addModule(score::SModuleMgr* core) override;

  // `AllowConnTransferRfb`.
  static plat::BoolParameter& allowParam();
};

// The transfer mode: descriptor 0 is the viewer's socket, descriptor 3 (when
// the launcher gave one) takes the outcome text. Exits with 0 once the
// server has taken the connection; any failure is thrown as the stored
// close reason (the program entry reports it and exits with 1).
[[noreturn]] void runTransferMode(const char* arg, uint32_t displayNumber);

class SModuleConnTransfer : public score::SModule,
                            public io::IoAcceptor,
                            public ConnTransferIn::Callback {
 public:
  explicit SModuleConnTransfer(score::SModuleMgr* core);
  ~SModuleConnTransfer() override;

  void configChanged(score::SModuleMgr* core) override;
  void clientsActive(bool active, score::SModuleMgr* core) override;
  void ioAccept(io::Io* io) override;
  svr::SConn* transferArrived(ConnTransferIn* transfer, io::Io* transport,
                              const io::IpInfo& peer) override;
  void transferDone(ConnTransferIn* transfer, bool quitOnClose) override;
  void transferFailed(ConnTransferIn* transfer) override;

  // The socket path, or null while not listening.
  const char* listeningPath() const;
  bool quitOnClose() const noexcept { return quitOnClose_; }

 private:
  std::unique_ptr<os::NamedPipeListener> listener_;
  io::IpFilter filter_;
  std::set<ConnTransferIn*> transfers_;
  bool quitOnClose_ = false;
};

}  // namespace smisc
