/*
 * Parses and checks the printing options, writes one description file per printer into a temporary
 * folder and runs the job as a file transfer. parseOption takes the options one at a time, and
 * check then judges them together. runPrinting builds the folder, hands its paths to printTransfer
 * and keeps the folder alive until the transfer returns.
 */
#include "tools/refviewer/PrintOptions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kqcore/base/plat/NumParse.h"

namespace refviewer {

namespace {

// The whole text has to be a number, so "11x" fails. The range is tested on the 64-bit value,
// before narrowing could wrap it; on failure *out is unchanged.
bool parseInt(const std::string& text, int min, int max, int* out) {
  int64_t v;
  const char* p = text.c_str();
  if (text.empty() || !plat::strToS64(v, &p, 10) || *p != '\0' || v < min || v > max) return false;
  *out = int(v);
  return true;
}

// write may take only part of the bytes, so the loop goes on from done; an interrupted call is
// repeated.
void writeAll(int fd, const std::string& bytes, const std::string& path) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(path + ": " + strerror(errno));
    done += size_t(n);
  }
}

}  // namespace

bool PrintOptions::isUsableName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // The cast keeps bytes from 0x80 up, as in UTF-8 names, from being negative and so counting as
  // below 32.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || uint8_t(c) < 32 || c == 127; });
}

// The result says whether the option is known, *ok whether its value is good. Bad names are stored
// all the same, so the caller has to look at *ok; an unknown option leaves it untouched.
bool PrintOptions::parseOption(const std::string& arg, const std::string& value, bool* ok) {
  int n = 0;
  if (arg == "-printer") {
    *ok = isUsableName(value);
    printers.push_back(value);
  } else if (arg == "-printpaper") {
    *ok = parseInt(value, 1, 65535, &paper);
  } else if (arg == "-printdefault") {
    *ok = isUsableName(value);
    defaultPrinter = value;
  } else if (arg == "-printdir") {
    *ok = !value.empty();
    jobsDir = value;
  } else if (arg == "-printjobs") {
    *ok = parseInt(value, 1, 1000000, &n);
    jobs = n;
  } else {
    return false;
  }
  return true;
}

bool PrintOptions::check(std::string* error) const {
  for (size_t i = 0; i < printers.size(); i++) {
    // Searches only the names before i. Two equal names would also mean two files with one path,
    // and the second could not be created.
    if (std::find(printers.begin(), printers.begin() + long(i), printers[i]) !=
        printers.begin() + long(i)) {
      *error = "printer \"" + printers[i] + "\" given twice";
      return false;
    }
  }
  if (!defaultPrinter.empty() &&
      std::find(printers.begin(), printers.end(), defaultPrinter) == printers.end()) {
    *error = "-printdefault " + defaultPrinter + " is not a -printer";
    return false;
  }
  if (jobs && jobsDir.empty()) {
    *error = "-printjobs needs -printdir";
    return false;
  }
  return true;
}

std::string printerDescription(const std::string& name, int paper, bool makeDefault) {
  // No empty line before the printer's own section: the server reads a
  // description only up to the first one.
  return "Version=1.0\n"
         "PrintFormats=PDF\n"
         "PaperSize=" +
         std::to_string(paper) +
         "\n"
         "MakeDefault=" +
         (makeDefault ? "1" : "0") +
         "\n"
         "[TVQPrinterInfo]\n"
         "RealPrinterName=" +
         name + "\n\n";
}

PrinterShareDir::PrinterShareDir(const PrintOptions& options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/refviewer-printers-XXXXXX";
  // mkdtemp fills in the X's in place and makes the folder accessible to its owner only.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error(tmpl + ": " + strerror(errno));
  dir = tmpl;
  try {
    for (const std::string& name : options.printers) {
      std::string path = dir + "/" + name;
      // O_EXCL makes an existing file an error instead of overwriting it.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error(path + ": " + strerror(errno));
      // Recorded before writing, so that removeAll also finds a half-written file.
      paths_.push_back(path);
      bool closed = false;
      try {
        writeAll(fd, printerDescription(name, options.paper, name == options.defaultPrinter), path);
        // Set before the call: a failed close may already have freed the descriptor, and closing
        // it twice could hit another file.
        closed = true;
        if (::close(fd) != 0) throw std::runtime_error(path + ": " + strerror(errno));
      } catch (...) {
        if (!closed) ::close(fd);
        throw;
      }
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the cleanup has to happen here.
    removeAll();
    throw;
  }
}

PrinterShareDir::~PrinterShareDir() {
  removeAll();
}

void PrinterShareDir::removeAll() {
  // The files go first because rmdir removes only an empty folder.
  for (const std::string& path : paths_) ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

FtOptions printTransfer(const PrintOptions& options, const FtOptions& ft,
                        const PrinterShareDir& share) {
  FtOptions o;
  o.window = ft.window;
  o.compress = ft.compress;
  o.abortAfter = ft.abortAfter;
  o.extension = ftmsg::kPrintingExtensionName;
  o.sendPaths = share.paths();
  o.shareFlags = ftmsg::kPrinterShare;
  o.jobsDir = options.jobsDir;
  o.jobs = options.jobs;
  return o;
}

int runPrinting(Viewer& viewer, const PrintOptions& options, const FtOptions& ft, int timeoutMs,
                std::optional<int> idleMs, FILE* out) {
  // A local object, so the files last for the whole transfer and go away even when it throws.
  PrinterShareDir share(options);
  return runFileTransfer(viewer, printTransfer(options, ft, share), timeoutMs, idleMs, out);
}

}  // namespace refviewer
