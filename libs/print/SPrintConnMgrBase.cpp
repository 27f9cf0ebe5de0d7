/*
 * Keeps the list of printers that viewers share and sends finished print jobs to the viewer whose
 * printer they were meant for. printersDownloaded turns a downloaded share into entries of
 * printers, shareWithdrawn takes them out by connection and seq, and sharePrintJob finds one by
 * its cupsName and fills an upload share on its connection. Making queues and opening job files is
 * left to addPrinter, removePrinter and createFileProxy. updateDefaultPrinter works from the same
 * list, so a printer must be listed, with its cupsName set, before it can become the default.
 */
#include "libs/print/SPrintConnMgrBase.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TempFile.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ft/Extension.h"
#include "libs/print/PrintIniFile.h"
#include "libs/print/PrintProxyUnixFile.h"

namespace print {

namespace {

plat::LogSrc vlog("SPrintConnMgrBase");

// A downloaded share without this bit is not a printer share, and printersDownloaded leaves it
// alone.
constexpr uint32_t kPrinterShareFlag = 0x80;
constexpr uint32_t kJobShareFlags = 0x40;
constexpr size_t kMaxInfoLine = 1024;

// The "[TVQPrinterInfo]" part of a description: from that line up to the
// first empty line.
std::optional<std::string> readInfoText(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return std::nullopt;
  std::optional<std::string> text;
  char line[kMaxInfoLine + 1];
  while (fgets(line, sizeof(line), f)) {
    // Stopping at either character makes CRLF and LF files give the same text; each kept line is
    // stored with a plain "\n".
    size_t len = strcspn(line, "\r\n");
    if (len == 0) break;
    line[len] = '\0';
    // The optional is filled at the section's first line, so none means that the section was not
    // found. That line itself is appended too.
    if (!text && strncmp(line, "[TVQPrinterInfo]", 16) == 0) text.emplace();
    if (text) {
      text->append(line, len);
      *text += '\n';
    }
  }
  fclose(f);
  return text;
}

bool listsFormat(const std::string& list, const std::string& format) {
  // Whole items are compared, because a plain substring search would find "PS" inside "EPS".
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ','))
    if (item == format) return true;
  return false;
}

// The description with the printer's section appended, as a private copy:
// the backend's own file belongs to root or the CUPS user, and a server that
// is neither cannot write it.
std::string copyWithText(const char* path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw plat::SystemException("open", errno);
  plat::TempFile copy("tvqprint");
  std::ostringstream body;
  body << in.rdbuf();
  std::string all = body.str() + text;
  bool failed = fwrite(all.data(), 1, all.size(), copy) != all.size();
  // Without the flush, bytes still buffered could be missing when the file is opened again by its
  // path.
  failed |= fflush(copy) != 0;
  if (failed) throw plat::Exception("Cannot append printer information to the job description");
  // Set last: a throw before this still takes the temporary file with it, while on success the
  // file must outlive this object for the proxy to read it.
  copy.setRemoveOnClose(false);
  return copy.path();
}

// Copies the bytes into a new file, never through a link.
void copyFile(const char* from, const std::string& to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) throw plat::SystemException("open", errno);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // close may change errno, so the reason for the failed open is saved first.
    int err = errno;
    close(in);
    throw plat::SystemException("open", err);
  }
  char buf[8192];
  ssize_t n;
  int err = 0;
  while ((n = read(in, buf, sizeof(buf))) > 0) {
    if (write(out, buf, size_t(n)) != n) {
      // A short write need not set errno, and a zero there would pass for success; EIO stands in
      // for it.
      err = errno ? errno : EIO;
      break;
    }
  }
  if (n < 0) err = errno;
  close(in);
  // Some write errors are reported only by close. An earlier error is kept, as it is the real
  // cause.
  if (close(out) != 0 && !err) err = errno;
  if (err) throw plat::SystemException("copy", err);
}

}  // namespace

plat::BoolParameter& allowChangeDefaultPrinterParam() {
  static plat::BoolParameter p("AllowChangeDefaultPrinter",
                               plat::LocDesc("print_param_allow_changedefaultprinter"), true);
  return p;
}

plat::BoolParameter& enablePrintDebugParam() {
  static plat::BoolParameter p(
      "_EnablePrintDebug", "Save files associated with currently shared printer and printer job.",
      false);
  return p;
}

SPrintConnMgrBase::SPrintConnMgrBase(ft::Extension* ext, plat::BoolParameter* allowChangeDefault,
                                     UserSettingsCallback* settings)
    : PrintConnMgr(ext), allowChangeDefault(allowChangeDefault), settings(settings) {}

// The debug copies stay for whoever asked for them.
SPrintConnMgrBase::~SPrintConnMgrBase() = default;

std::unique_ptr<SharedPrinter> SPrintConnMgrBase::makePrinter(const PrintShareFile& file,
                                                              rfb::Connection* conn,
                                                              uint32_t seq) const {
  auto p = std::make_unique<SharedPrinter>();
  const char* path = file.tempFile->path();
  p->name = file.name.c_str();
  p->description = PrinterIniFile(path);
  p->infoText = readInfoText(path);
  if (std::optional<std::string> offered = p->description.get("PrintFormats")) {
    // The order of formats decides, not the viewer's: with PDF, ZRLE, PS here and "PS,ZRLE"
    // offered, ZRLE is chosen. With no match format stays unset, and it is up to addPrinter to
    // refuse the printer.
    for (const std::string& f : formats) {
      if (listsFormat(*offered, f)) {
        p->format = f;
        break;
      }
    }
  }
  p->connection = conn;
  p->seq = seq;
  return p;
}

// Names need to differ only within one connection, so two viewers may both share "office.ini". An
// equal seq also counts as a duplicate, which limits a share to one printer and lets
// shareWithdrawn stop at its first match.
bool SPrintConnMgrBase::isDuplicate(const SharedPrinter& p) const {
  for (const auto& q : printers)
    if (q->connection == p.connection && (q->name == p.name || q->seq == p.seq)) return true;
  return false;
}

void SPrintConnMgrBase::printersDownloaded(rfb::Connection* conn, uint32_t seq, PrintShare& share) {
  vlog.debug("share(%p) downloaded seq(%u)", static_cast<void*>(&share), seq);
  if (!(share.flags & kPrinterShareFlag)) return;
  if (enablePrintDebugParam()) {
    for (const PrintShareFile& f : share.entries)
      backupForDebug(f.tempFile->path(), "addedprinter", true);
  }
  for (PrintShareFile& f : share.entries) {
    std::unique_ptr<SharedPrinter> p;
    try {
      p = makePrinter(f, conn, seq);
    } catch (plat::Exception& e) {
      vlog.error("Cannot read printer description %s: %s", f.name.c_str(), e.str());
      // One unreadable description is refused on its own; the loop goes on with the next entry.
      f.refusal = std::string("Cannot read printer description: ") + e.str();
      continue;
    }
    std::optional<std::string> version = p->description.get("Version");
    // Only the major version counts: "1.0" and "1.7" are taken, while "2.0", "10.0", a bare "1"
    // and a missing version are not.
    if (!version || version->compare(0, 2, "1.") != 0) {
      vlog.debug("Incompatible Version of PrinterIni File - ignoring printer");
    } else if (isDuplicate(*p)) {
      vlog.debug("ignoring duplicate printer %s", p->name.c_str());
    } else {
      vlog.debug("adding printer %s", p->name.c_str());
      // Listed before addPrinter runs, because that can end in updateDefaultPrinter, which sees
      // only what is in printers. If addPrinter fails the entry stays, without a cupsName, until
      // its share is withdrawn.
      printers.push_back(std::move(p));
      f.refusal = addPrinter(printers.back().get());
    }
  }
}

void SPrintConnMgrBase::shareWithdrawn(rfb::Connection* conn, uint32_t seq) {
  vlog.debug("share withdrawn seq(%u)", seq);
  for (auto it = printers.begin(); it != printers.end(); ++it) {
    if ((*it)->connection == conn && (*it)->seq == seq) {
      // removePrinter needs the printer's name, connection and queue, so it runs before the entry
      // is destroyed. Returning right after the erase avoids using the dead iterator.
      removePrinter(it->get());
      printers.erase(it);
      return;
    }
  }
}

void SPrintConnMgrBase::sharePrintJob(const char* path) {
  bool debug = enablePrintDebugParam();
  if (debug) backupForDebug(path, "job", true);
  try {
    PrintIniFile job(path);
    const char* device = job.deviceName ? job.deviceName->c_str() : "";
    vlog.debug("sharePrintJob for printer=%s, iniFile=%s", device, path);
    SharedPrinter* printer = nullptr;
    for (const auto& p : printers) {
      // Both names must be present, so a printer whose queue was not made cannot match a job that
      // names no device.
      if (p->cupsName && job.deviceName && *p->cupsName == *job.deviceName) {
        printer = p.get();
        break;
      }
    }

    // Every proxy is made before the share begins, so that a job file that
    // cannot be served leaves no half-made share behind. A job nobody can
    // take goes with its proxies: it would otherwise stay in the spool.
    std::vector<std::unique_ptr<ft::FileProxy>> files;
    std::unique_ptr<ft::FileProxy> desc = createFileProxy(path);
    if (!desc) return;
    // The description has to stay at the front: the step that adds the printer's information
    // replaces files.front().
    files.push_back(std::move(desc));
    if (job.getFormat()) {
      int index = 0;
      for (const std::string& file : job.getFiles()) {
        vlog.debug("Getting file %d", index++);
        if (debug) backupForDebug(file.c_str(), "job", true);
        std::unique_ptr<ft::FileProxy> proxy = createFileProxy(file.c_str());
        // The throw unwinds files before newShare has been called, so the upload manager sees
        // nothing of this job.
        if (!proxy) throw plat::Exception("Cannot serve a job file");
        files.push_back(std::move(proxy));
      }
    }
    ft::UploadManager* up = printer && !printer->name.empty() && printer->connection
                                ? getExtension()->getUploadManager(printer->connection)
                                : nullptr;
    if (!up) {
      vlog.error("Print job %s for printer %s reaches no viewer: its files are removed", path,
                 device);
      return;
    }
    if (printer->infoText) {
      // The copy goes out under the original's name; the original goes now.
      std::string copy = copyWithText(path, *printer->infoText);
      const char* slash = strrchr(path, '/');
      files.front() = std::make_unique<PrintProxyUnixFile>(copy.c_str(), slash ? slash + 1 : path);
    }
    // The share is opened, filled and completed before it is advertised, so the viewer hears of it
    // only with its whole file list, description first.
    up->newShare(0, kJobShareFlags);
    for (auto& f : files) up->addFile(std::move(f));
    up->shareComplete();
    up->startAdvertising(printer->connection);
  } catch (plat::Exception& e) {
    vlog.error("Cannot share print job %s: %s", path, e.str());
  }
}

// Picks the first printer in list order that asks to be the default and has a queue; a null name
// means none. With A and B both asking, A is sent; while A is being removed, skip is A's queue and
// B is sent instead.
void SPrintConnMgrBase::updateDefaultPrinter(const char* skip) {
  if (!settings) return;
  // When changing the default is not allowed, null is still sent, which withdraws a default
  // announced earlier.
  if (!allowChangeDefault || !*allowChangeDefault || printers.empty()) {
    settings->setDefaultPrinter(nullptr);
    return;
  }
  for (const auto& p : printers) {
    if (p->description.getInt("MakeDefault", 0) == 0 || !p->cupsName) continue;
    if (skip && *p->cupsName == skip) continue;
    settings->setDefaultPrinter(p->cupsName->c_str());
    return;
  }
  settings->setDefaultPrinter(nullptr);
}

std::string SPrintConnMgrBase::debugDirFor(const char* kind) const {
  // Uses find because operator[] would add an entry, which a const method cannot do. The result is
  // empty for a kind that has no directory.
  auto it = debugDirs.find(kind);
  return it == debugDirs.end() ? std::string() : it->second;
}

void SPrintConnMgrBase::backupForDebug(const char* path, const char* kind, bool clearFirst) {
  // A fresh private directory each time: a fixed name in the shared
  // temporary directory could be planted as a link by another user.
  std::string& dir = debugDirs[kind];
  if (clearFirst && !dir.empty()) {
    // Clearing the name as well makes the code below create a new directory. With clearFirst false
    // the file joins those already there.
    plat::rmDirNoThrow(dir.c_str(), true);
    dir.clear();
  }
  try {
    if (dir.empty()) {
      plat::String tmp;
      plat::getTempDir(tmp);
      std::string templ = tmp.c_str();
      if (templ.empty() || templ.back() != '/') templ += '/';
      templ += std::string("tvqprint_debug_") + kind + "_XXXXXX";
      // mkdtemp fills in the X characters in place and creates the directory with mode 0700. dir
      // is set only after it succeeded, so a failure leaves it empty and the next call tries
      // again.
      if (!mkdtemp(templ.data())) throw plat::SystemException("mkdtemp", errno);
      dir = templ;
    }
    const char* slash = strrchr(path, '/');
    std::string base = slash ? slash + 1 : path;
    // Keeps the copy from being a hidden file: ".job" becomes "_job". A last part of ".." becomes
    // "_." and so cannot lead out of the directory.
    if (!base.empty() && base[0] == '.') base[0] = '_';
    std::string dest = dir + "/" + base;
    vlog.debug("DEBUG: Backing up '%s' --> '%s'", path, dest.c_str());
    copyFile(path, dest);
  } catch (plat::Exception& e) {
    // Only logged, so that a failed debug copy does not stop the printer or job it belongs to.
    vlog.error("Cannot backup file (%s): %s", dir.c_str(), e.str());
  }
}

}  // namespace print
