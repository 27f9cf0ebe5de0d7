// The PAM helper program, started by the server for one check:
//   ktvqpamhelper <fd> -mode=Upc|-mode=Uac
// It reads one request on the descriptor, runs PAM and answers; the
// password arrives only inside the request, never on the command line.
#include "kqcore/libs/sysauth/unix/PamHelper.h"

int main(int argc, char** argv) {
  return sysauth::runPamHelper(argc, argv);
}
