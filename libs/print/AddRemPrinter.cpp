/*
 * Chooses, on first use, between asking the root coprocess and calling CUPS directly. The choice
 * lasts for the process, so the coprocess channel must exist before the first call.
 */
#include "libs/print/AddRemPrinter.h"

#include <memory>

#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "libs/print/AddRemPrinterDirect.h"
#include "libs/print/AddRemPrinterIpc.h"

namespace print {

AddRemPrinter& AddRemPrinter::instance() {
  static std::unique_ptr<AddRemPrinter> chosen = []() -> std::unique_ptr<AddRemPrinter> {
    if (io::MsgIpc* root = sysauth::getRootHelperIpc())
      return std::make_unique<AddRemPrinterIpc>(root);
    return std::make_unique<AddRemPrinterDirect>();
  }();
  return *chosen;
}

}  // namespace print
