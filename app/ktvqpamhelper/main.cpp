// The PAM helper program, started by the server for one check or one
// conversation:
//   ktvqpamhelper <fd> -mode=Upc|-mode=Uac|-mode=Itc
// With Upc or Uac it reads one request on the descriptor, runs PAM and
// answers; the password arrives only inside the request, never on the
// command line. With Itc it holds one interactive conversation and leaves
// when the server closes the descriptor.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/ktvqpamhelper/ItcPamHelper.h"
#include "kqcore/libs/sysauth/unix/PamHelper.h"

// A PAM module owns the answers handed to it, and some never free them
// (pam_oath): not this program's leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:sysauth::PamConversation::converse\n";
}
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[2], "-mode=Itc") == 0) {
    char* end = nullptr;
    long fd = std::strtol(argv[1], &end, 10);
    if (*end || end == argv[1] || fd < 0 || fd > 65535 || fcntl(int(fd), F_GETFD) < 0) {
      std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
      return 1;
    }
    return pamhelper::runItcPamHelper(int(fd));
  }
  return sysauth::runPamHelper(argc, argv);
}
