// Command texts split into arguments (quoting each and splitting again must
// give them back), and argument vectors given to a group of parameters.
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/kqutil/CmdLineHelp.h"
#include "kqcore/base/plat/CommandLine.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/TypedParameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::text(data, size);
  std::vector<plat::String> args;
  plat::splitCommandLine(args, text.c_str());
  plat::DString quoted;
  // Every argument is appended to the one string, so the second split also tests that neighbouring
  // arguments stay apart.
  for (const plat::String& a : args) plat::quoteArgument(quoted, a.c_str());
  std::vector<plat::String> again;
  plat::splitCommandLine(again, quoted.c_str());
  // The counts must match first, since the loop below indexes both lists by the same i.
  if (again.size() != args.size()) abort();
  for (size_t i = 0; i < args.size(); i++) {
    if (std::string(args[i].c_str()) != again[i].c_str()) abort();
  }

  // Static, so the group and its parameters are built once, and a value set by one input is still
  // there for the next.
  static plat::Configuration group("fuzz");
  static plat::IntParameter port("Port", "", 5900, false, &group, 0, 65535);
  static plat::BoolParameter flag("Flag", "", false, false, &group);
  static plat::StringParameter name("Name", "", "", false, &group);
  // The pointers go into the strings of args, which must stay unchanged until parsing ends. With
  // no arguments the vector holds just the null.
  std::vector<char*> argv;
  for (plat::String& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char** cursor = argv.data();
  fuzz::refusalIsFine(
      [&] { kqutil::processCommandLine(group, &cursor, [](int, plat::Configuration*) {}); });
  return 0;
}
