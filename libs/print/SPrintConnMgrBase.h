// The shared part of the printing manager: the printers the viewers share,
// each printer's print format, finished jobs offered back to the viewer
// they belong to, the desktop's default printer and the debug copies. The
// print queues themselves are the subclass's.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/ft/FileProxy.h"
#include "libs/print/PrintConnMgr.h"
#include "libs/print/SharedPrinter.h"
#include "libs/print/UserSettingsCallback.h"

namespace plat {
class BoolParameter;
}

namespace print {

// "AllowChangeDefaultPrinter" and the hidden "_EnablePrintDebug".
plat::BoolParameter& allowChangeDefaultPrinterParam();
plat::BoolParameter& enablePrintDebugParam();

class SPrintConnMgrBase : public PrintConnMgr {
 public:
  // The parameter and the callback may be null.
  SPrintConnMgrBase(ft::Extension* ext, plat::BoolParameter* allowChangeDefault,
                    UserSettingsCallback* settings);
  ~SPrintConnMgrBase() override;

  // Null: the file cannot be served.
  virtual std::unique_ptr<ft::FileProxy> createFileProxy(const char* path) = 0;
  // Empty when the printer's queue was made, else why it was not.
  virtual std::string addPrinter(SharedPrinter* printer) = 0;
  virtual void removePrinter(SharedPrinter* printer) = 0;

  bool progress(rfb::Connection*, uint64_t, uint64_t) override { return true; }
  void printersDownloaded(rfb::Connection* conn, uint32_t seq, PrintShare& share) override;
  void shareWithdrawn(rfb::Connection* conn, uint32_t seq) override;

  // Offers a finished job to the viewer whose printer printed it.
  void sharePrintJob(const char* path);
  // `skip` (may be null) names a queue that is going.
  void updateDefaultPrinter(const char* skip);
  // Copies the file into a fresh private directory for this kind; with
  // `clearFirst` the previous copy of the kind goes. Never throws.
  void backupForDebug(const char* path, const char* kind, bool clearFirst);

  const std::list<std::unique_ptr<SharedPrinter>>& getPrinters() const noexcept { return printers; }
  // Where the last debug copy of `kind` went; empty when none.
  std::string debugDirFor(const char* kind) const;

 protected:
  std::unique_ptr<SharedPrinter> makePrinter(const PrintShareFile& file, rfb::Connection* conn,
                                             uint32_t seq) const;
  bool isDuplicate(const SharedPrinter& p) const;

  std::list<std::unique_ptr<SharedPrinter>> printers;
  plat::BoolParameter* allowChangeDefault;
  UserSettingsCallback* settings;
  // In order of preference.
  std::vector<std::string> formats{"ZRLE", "PS"};
  // The debug directories made so far, by kind.
  std::map<std::string, std::string> debugDirs;
};

}  // namespace print
