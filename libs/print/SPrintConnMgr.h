// The CUPS side of the printing manager: a print queue for every printer a
// viewer shares, and the backend socket on which finished jobs arrive.
#pragma once

#include <sys/types.h>

#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/Listener.h"
#include "libs/print/BackendPrinter.h"
#include "libs/print/SPrintConnMgrBase.h"

namespace plat {
class StringParameter;
}

namespace print {

// The hidden "_CupsBackendPath" (the backend program), "_CupsUser" (the
// account CUPS runs backends as, besides root) and "_PrintSpoolDir" (where
// the backend leaves jobs, one directory per server uid).
plat::StringParameter& cupsBackendPathParam();
plat::StringParameter& cupsUserParam();
plat::StringParameter& printSpoolDirParam();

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

  // Serves only files the backend left in the spool directory.
  std::unique_ptr<ft::FileProxy> createFileProxy(const char* path) override;
  std::string addPrinter(SharedPrinter* printer) override;
  void removePrinter(SharedPrinter* printer) override;

  // Only the backend (root or the CUPS user) may hand jobs over.
  void ioAccept(io::Io* io) override;
  void ioReadable(io::Io* io) override;
  void ioShutdown(io::Io* io) override;

  const std::list<std::unique_ptr<BackendPrinter>>& getBackends() const noexcept {
    return backends;
  }
  const std::string& getDesktopUser() const noexcept { return desktopUser; }

 private:
  // The checked, resolved path of a file from the backend; none (logged)
  // when it is not one.
  std::optional<std::string> spoolFile(const char* path) const;
  // The description and every job file it names, checked before anything
  // is shared: a refused one must not take the others with it.
  bool acceptJob(const std::string& description) const;
  std::string makeQueue(SharedPrinter* printer);

  std::list<std::unique_ptr<BackendPrinter>> backends;
  // Backend connections accepted and not yet read: they go with the
  // manager.
  std::set<io::Io*> backendConns;
  std::string desktopUser;
};

}  // namespace print
