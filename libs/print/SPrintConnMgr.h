// The CUPS side of the printing manager: a print queue for every printer a
// viewer shares, and the backend socket on which finished jobs arrive.
#pragma once

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/Listener.h"
#include "libs/print/SPrintConnMgrBase.h"

namespace print {

// The CUPS backend program is installed root-owned and executable by its
// owner only.
bool cupsBackendUsable();

class SPrintConnMgr : public SPrintConnMgrBase, public io::IoAcceptor, public io::IoHandler {
 public:
  SPrintConnMgr(ft::Extension* ext, plat::BoolParameter* allowChangeDefault,
                UserSettingsCallback* settings);
  ~SPrintConnMgr() override;

  // Every queue's allowed user follows the desktop user.
  void setDesktopUser();

  std::unique_ptr<ft::FileProxy> createFileProxy(const char* path) override;
  void addPrinter(SharedPrinter* printer) override;
  void removePrinter(SharedPrinter* printer) override;

  void ioAccept(io::Io* io) override;
  void ioReadable(io::Io* io) override;
};

}  // namespace print
