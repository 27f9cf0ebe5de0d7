// ktvqstoredpasswd [-classic]: reads one password line from standard input
// and prints the value to store in `Password` (or another password
// setting): a salted hash, or with -classic the form that the classic
// password type needs. The password never goes on a command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: ktvqstoredpasswd [-classic] < password-file\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool classic = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-classic") == 0)
      classic = true;
    else
      return usage();
  }
  plat::SecureString password;
  {
    std::string line;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line.push_back(char(c));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    password.assign(line.c_str());
    std::fill(line.begin(), line.end(), '\0');
  }
  if (password.isNull() || !*password.c_str()) {
    std::fprintf(stderr, "ktvqstoredpasswd: empty password\n");
    return 1;
  }
  try {
    plat::String stored = svr::convertStoredPassword(password.c_str(), classic);
    std::printf("%s\n", stored.c_str());
  } catch (plat::Exception& e) {
    std::fprintf(stderr, "ktvqstoredpasswd: %s\n", e.str());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
