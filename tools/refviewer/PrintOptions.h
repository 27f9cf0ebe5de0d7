// Printing from the viewer's side over the "Printing" extension: each
// -printer is described in a file of one share (flags 0x80) that the server
// turns into a print queue; with -printdir every finished job the server
// offers (flags 0x40) is fetched into its own numbered folder there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/refviewer/FtClient.h"

namespace refviewer {

class Viewer;

struct PrintOptions {
  std::vector<std::string> printers;
  // Paper code of every printer's default paper (9 is A4).
  int paper = 9;
  // The printer that asks to become the desktop's default, or "".
  std::string defaultPrinter;
  std::string jobsDir;
  std::optional<int> jobs;

  bool active() const noexcept { return !printers.empty() || !jobsDir.empty(); }
  // Takes -printer, -printpaper, -printdefault, -printdir and -printjobs
  // with their value, like FtOptions::parseOption.
  bool parseOption(const std::string& arg, const std::string& value, bool* ok);
  // What only the whole command line shows; false with *error.
  bool check(std::string* error) const;

  // A printer name is also the name of its description file: not empty,
  // no "/", not "." or "..", no control character (it is written into the
  // description as it stands), at most 255 bytes.
  static bool isUsableName(const std::string& name);
};

// The description file of one printer.
std::string printerDescription(const std::string& name, int paper, bool makeDefault);

// The description files in a private folder of their own, removed with it.
class PrinterShareDir {
 public:
  // Throws std::runtime_error when the folder or a file cannot be made.
  explicit PrinterShareDir(const PrintOptions& options);
  ~PrinterShareDir();
  PrinterShareDir(const PrinterShareDir&) = delete;
  PrinterShareDir& operator=(const PrinterShareDir&) = delete;

  const std::vector<std::string>& paths() const noexcept { return paths_; }

 private:
  void removeAll();

  std::string dir;
  std::vector<std::string> paths_;
};

// Printing is a file-transfer run over "Printing": ft's window and
// compression settings hold, its share and fetch options are not used.
FtOptions printTransfer(const PrintOptions& options, const FtOptions& ft,
                        const PrinterShareDir& share);
int runPrinting(Viewer& viewer, const PrintOptions& options, const FtOptions& ft, int timeoutMs,
                std::optional<int> idleMs, FILE* out);

}  // namespace refviewer
