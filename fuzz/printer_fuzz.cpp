// A viewer's shared printer: its name, and its description file as the
// server reads it and makes the virtual printer's PPD from it. The input is
// the name, a NUL byte and the description.
//
// Beside the sanitizers: what the line parser reads, written out again as
// sections and pairs, reads back the same; the queue name made of the
// printer's name has one byte per byte of the name, each of
// [A-Za-z0-9_.-].

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/print/CupsApi.h"
#include "libs/print/IniParser.h"
#include "libs/print/PpdWriter.h"
#include "libs/print/PrinterIniFile.h"

namespace {

// Every section and pair, written back as lines.
struct Lines : print::IniParser::Callback {
  void section(const char* name) override { text += std::string("[") + name + "]\n"; }
  void nameValue(const char* name, const char* value) override {
    text += std::string(name) + "=" + value + "\n";
  }
  std::string text;
};

std::string reread(const std::string& bytes, bool& ok) {
  Lines lines;
  rdr::MemInStream in(bytes.data(), int(bytes.size()));
  ok = true;
  try {
    print::IniParser::parse(&lines, &in);
  } catch (const plat::Exception&) {
    ok = false;
  }
  return lines.text;
}

bool queueChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name, description;
  fuzz::splitAtNul(data, size, name, description);

  std::string queue = print::cupsQueueName(name.c_str());
  if (queue.size() != name.size()) abort();
  for (char c : queue)
    if (!queueChar(c)) abort();

  bool ok;
  std::string once = reread(description, ok);
  if (ok) {
    bool again;
    if (reread(once, again) != once || !again) abort();
  }

  std::string path = fuzz::scratchFile("printer.ini", description);
  fuzz::refusalIsFine([&] {
    print::PrinterIniFile printer(path.c_str());
    printer.get("Version");
    std::optional<std::string> formats = printer.get("PrintFormats");
    printer.getInt("MakeDefault", 0);
    rdr::MemOutStream ppd;
    print::writePpd(formats ? formats->c_str() : "PS", printer.getInt("PaperSize", 0), &ppd);
  });
  return 0;
}
