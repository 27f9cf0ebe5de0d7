// A printer with a CUPS queue of this server: a copy of the viewer's printer
// and the socket on which the backend program hands its finished jobs over.
// Destroyed, it closes the socket and removes its file.
#pragma once

#include <string>

#include "kqcore/base/os/NamedPipeListener.h"
#include "libs/print/SharedPrinter.h"

namespace print {

struct BackendPrinter {
  // Throws plat::Exception when the socket cannot be made.
  BackendPrinter(const SharedPrinter& printer, const std::string& socketPath,
                 io::IoAcceptor* acceptor)
      : printer(printer), listener(params(socketPath)) {
    listener.setAcceptor(acceptor);
  }

  static os::NamedPipeListener::Params params(const std::string& path) {
    os::NamedPipeListener::Params p;
    p.path = plat::String(path.c_str());
    p.makeDir = true;
    // The backend connects as root.
    p.ownerOnly = true;
    return p;
  }

  SharedPrinter printer;
  os::NamedPipeListener listener;
};

}  // namespace print
