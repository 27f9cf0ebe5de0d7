// The CUPS backend of the server's virtual printers, run by CUPS as root for
// every job printed on a queue with a "ktvq:" device URI:
//   ktvq job-id user title copies options [file]
// with DEVICE_URI "ktvq:/<format>/<uid>@<printer id>" and PRINTER the queue.
// It leaves the job (the file, else standard input) and a job description
// in the uid's spool directory, sends the description's path to the server
// on the printer's socket and ends when the server closes the connection.
// Without arguments (CUPS asking for devices) it lists none.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/ktvqprintbackend/JobFiles.h"
#include "app/ktvqprintbackend/ServerLink.h"
#include "app/ktvqprintbackend/SpoolDir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/libs/product/Product.h"
#include "libs/print/DeviceUri.h"

namespace {

// What CUPS makes of the exit codes.
constexpr int kBackendOk = 0;
constexpr int kBackendFailed = 1;

volatile sig_atomic_t cancelRequested = 0;

void onTerm(int) {
  cancelRequested = 1;
}

bool cancelled() {
  return cancelRequested != 0;
}

int fail(const char* text) {
  std::fprintf(stderr, "ERROR: %s\n", text);
  return kBackendFailed;
}

int copiesOf(const char* text) {
  int n = 0;
  const char* cursor = text;
  if (!plat::strToInt(n, &cursor) || *cursor || n < 1) return 1;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return kBackendOk;
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return kBackendFailed;
  }
  // A cancelled job (CUPS sends SIGTERM) still removes its files.
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  plat::ProcessIdentity::setPathComp(product::kPathComp);

  try {
    const char* uri = std::getenv("DEVICE_URI");
    std::string format, printerId;
    uid_t uid = 0;
    if (!print::parseDeviceUri(uri, &format, &uid, &printerId))
      throw plat::ExceptionFmt("Bad device URI %s", uri ? uri : "(none)");
    if (format != "PDF" && format != "ZRLE" && format != "PS")
      throw plat::ExceptionFmt("Unknown print format %s", format.c_str());
    const char* printer = std::getenv("PRINTER");
    if (!printer || !*printer) throw plat::Exception("No PRINTER in the environment");

    int input = 0;
    if (argc == 7) {
      input = open(argv[6], O_RDONLY | O_CLOEXEC);
      if (input < 0) throw plat::SystemExceptionFmt("open(%s)", errno, argv[6]);
    }
    const char* root = std::getenv(print::kPrintSpoolEnv);
    backend::SpoolDir spool(root && *root ? root : print::kDefaultPrintSpool, uid);
    backend::JobInfo job{printer, argv[3], copiesOf(argv[4]), format};
    backend::JobFiles files(spool, argv[1]);
    files.writeData(input, job, cancelled);
    if (input != 0) close(input);
    std::string description = files.writeDescription(job);
    backend::ServerLink server(uid, printerId.c_str());
    server.send(description);
    files.keep();
    server.waitForClose(cancelled);
  } catch (const plat::Exception& e) {
    return fail(e.str());
  }
  return kBackendOk;
}
