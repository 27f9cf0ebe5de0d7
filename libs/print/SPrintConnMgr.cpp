#include "libs/print/SPrintConnMgr.h"

#include "libs/print/AddRemPrinter.h"

namespace print {

namespace {
// Not yet able to make queues.
struct NoQueues : AddRemPrinter {
  bool addPrinter(const char*, const char*, const char*, const char*, const char*,
                  const char*) override {
    return false;
  }
  bool removePrinter(const char*) override { return false; }
  bool setAllowed(const char*, const char*) override { return false; }
  void tidy() override {}
};
}  // namespace

AddRemPrinter& AddRemPrinter::instance() {
  static NoQueues none;
  return none;
}

bool cupsBackendUsable() {
  return false;
}

SPrintConnMgr::SPrintConnMgr(ft::Extension* ext, plat::BoolParameter* allowChangeDefault,
                             UserSettingsCallback* settings)
    : SPrintConnMgrBase(ext, allowChangeDefault, settings) {
  formats = {"PDF", "ZRLE", "PS"};
}

SPrintConnMgr::~SPrintConnMgr() = default;

void SPrintConnMgr::setDesktopUser() {
  updateDefaultPrinter(nullptr);
}

std::unique_ptr<ft::FileProxy> SPrintConnMgr::createFileProxy(const char*) {
  return nullptr;
}
void SPrintConnMgr::addPrinter(SharedPrinter*) {}
void SPrintConnMgr::removePrinter(SharedPrinter*) {}
void SPrintConnMgr::ioAccept(io::Io* io) {
  io->shutdown(false, false);
}
void SPrintConnMgr::ioReadable(io::Io* io) {
  io->shutdown(false, false);
}

}  // namespace print

#include "libs/print/AddRemPrinterDirect.h"

namespace print {
AddRemPrinterDirect::~AddRemPrinterDirect() = default;
bool AddRemPrinterDirect::addPrinter(const char*, const char*, const char*, const char*,
                                     const char*, const char*) {
  return false;
}
bool AddRemPrinterDirect::removePrinter(const char*) {
  return false;
}
bool AddRemPrinterDirect::setAllowed(const char*, const char*) {
  return false;
}
void AddRemPrinterDirect::tidy() {}
}  // namespace print
