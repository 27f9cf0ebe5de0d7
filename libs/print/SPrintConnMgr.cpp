/*
 * Gives each printer a viewer shares its own CUPS queue and backend socket, and passes finished
 * jobs back to the base class. addPrinter runs makeQueue, which adds an entry to backends; that
 * entry and the base class's one in printers are matched by connection and name. Jobs come the
 * other way: ioAccept checks who connects, ioReadable reads one path, spoolFile and acceptJob vet
 * it, and sharePrintJob then calls back into createFileProxy. A missing CUPS library surfaces as
 * DynamicFnLoadFailed, which is caught and logged here so that the server runs on without
 * printing.
 */
#include "libs/print/SPrintConnMgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/DynamicFn.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TempFile.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/print/AddRemPrinter.h"
#include "libs/print/CupsApi.h"
#include "libs/print/DeviceUri.h"
#include "libs/print/PpdWriter.h"
#include "libs/print/PrintIniFile.h"
#include "libs/print/PrintProxyUnixFile.h"
#include "libs/print/SpoolFile.h"
#include "libs/score/DesktopUser.h"

namespace print {

namespace {

plat::LogSrc vlog("SPrintConnMgr");

// In bytes, and applied before a suffix is added: a name cut to 120 bytes can still grow to 125
// with " [99]".
constexpr size_t kMaxDescription = 120;
constexpr unsigned kMaxJobPath = 4096;
constexpr int kMaxSuffix = 99;

// The first `max` bytes, without a character cut in two.
std::string cutText(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the cut moves left until the first dropped
  // byte starts a character. With max 3 and the bytes 61 61 c3 a9, text[3] is a9, end falls to 2
  // and "aa" is returned.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end--;
  return text.substr(0, end);
}

// A failed lookup and an unknown account both give none; ioAccept then lets in root alone.
std::optional<uid_t> cupsUid() {
  os::UserInfo user;
  try {
    os::lookupUser(user, true, cupsUserParam().c_str(), 0);
  } catch (const plat::Exception&) {
    return std::nullopt;
  }
  if (!user.found) return std::nullopt;
  return user.pw.pw_uid;
}

// The printer ids of every viewer's printers come from one count, so that no
// two queues of this process share a backend socket.
uint32_t nextPrinterNumber() {
  static uint32_t next = 1;
  return next++;
}

std::string spoolDir() {
  return spoolDirFor(printSpoolDirParam().c_str(), geteuid());
}

// The PPD of the printer's format and paper, in a file that goes with the
// object.
std::unique_ptr<plat::TempFile> writePpdFile(const SharedPrinter& p) {
  rdr::MemOutStream out;
  writePpd(p.format->c_str(), p.description.getInt("PaperSize", 0), &out);
  auto file = std::make_unique<plat::TempFile>("tvqprinter");
  FILE* f = *file;
  // The flush matters because CUPS is given the file's path: bytes still in the stdio buffer would
  // be missing from the PPD it reads.
  if (fwrite(out.data(), 1, size_t(out.length()), f) != size_t(out.length()) || fflush(f) != 0)
    throw plat::SystemException("write", errno);
  return file;
}

}  // namespace

plat::StringParameter& cupsBackendPathParam() {
  static plat::StringParameter p("_CupsBackendPath", "The CUPS backend program of the printers",
                                 "/usr/lib/cups/backend/ktvq");
  return p;
}

plat::StringParameter& cupsUserParam() {
  static plat::StringParameter p("_CupsUser", "The account CUPS runs backend programs as", "lp");
  return p;
}

plat::StringParameter& printSpoolDirParam() {
  static plat::StringParameter p("_PrintSpoolDir", "Where the CUPS backend leaves print jobs",
                                 kDefaultPrintSpool);
  return p;
}

bool cupsBackendUsable() {
  struct stat st {};
  if (stat(cupsBackendPathParam().c_str(), &st) != 0) return false;
  // CUPS runs a backend as root only if group and others have no execute right. So a root-owned
  // 0700 file passes and 0755 does not.
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IXUSR) &&
         !(st.st_mode & (S_IXGRP | S_IXOTH));
}

SPrintConnMgr::SPrintConnMgr(ft::Extension* ext, plat::BoolParameter* allowChangeDefault,
                             UserSettingsCallback* settings)
    : SPrintConnMgrBase(ext, allowChangeDefault, settings) {
  // In order of preference: makePrinter takes the first of these that the viewer offers, so a
  // viewer listing "PS,PDF" gets PDF.
  formats = {"PDF", "ZRLE", "PS"};
  try {
    cupsInit();
  } catch (const plat::DynamicFnLoadFailed&) {
    vlog.info("CUPS not found - print functionality will be disabled");
  }
  setDesktopUser();
}

// The queues stay: the next tidy finds their sockets gone.
SPrintConnMgr::~SPrintConnMgr() {
  // The loop walks a moved-out set because ioShutdown erases from backendConns; if shutdown led
  // there while the member was being walked, the iterator would break.
  for (io::Io* io : std::set<io::Io*>(std::move(backendConns))) io->shutdown(false, false);
}

void SPrintConnMgr::setDesktopUser() {
  bool known = score::hasDesktopUid();
  vlog.debug("desktopUserSet %d", int(score::getDesktopUid()));
  std::string name;
  // Without a known desktop user the name stays empty, and the empty name is what the queues are
  // given.
  if (known) {
    os::UserInfo user;
    name = os::getUserNameOr(user, score::getDesktopUid(), "");
  }
  if (name != desktopUser) desktopUser = name;
  // Only existing queues are changed here; later ones get desktopUser in makeQueue. Printers
  // without a cupsName have no queue and are skipped.
  try {
    for (const auto& p : printers) {
      if (!p->cupsName) continue;
      AddRemPrinter& admin = AddRemPrinter::instance();
      if (!admin.setAllowed(p->cupsName->c_str(), desktopUser.c_str())) {
        vlog.error("Failed to set allowed users: %s", ippErrorString(int(admin.lastStatus)));
        break;
      }
    }
  } catch (const plat::DynamicFnLoadFailed& e) {
    vlog.debug("%s", e.str());
    vlog.info("CUPS not found - print functionality will be disabled");
  }
  updateDefaultPrinter(nullptr);
}

std::optional<std::string> SPrintConnMgr::spoolFile(const char* path) const {
  std::string why;
  // Callers that open the file must use the returned path, since that is the one that was checked,
  // not the text the backend sent.
  std::optional<std::string> real = acceptSpoolFile(path, spoolDir(), cupsUid(), &why);
  if (!real) vlog.error("Refused print file %s: %s", path ? path : "", why.c_str());
  return real;
}

bool SPrintConnMgr::acceptJob(const std::string& description) const {
  try {
    PrintIniFile job(description.c_str());
    // Without a format sharePrintJob sends the description alone, so there are no job files to
    // check.
    if (!job.getFormat()) return true;
    for (const std::string& file : job.getFiles())
      if (!spoolFile(file.c_str())) return false;
    return true;
  } catch (const plat::Exception& e) {
    vlog.error("Cannot read print job %s: %s", description.c_str(), e.str());
    return false;
  }
}

std::unique_ptr<ft::FileProxy> SPrintConnMgr::createFileProxy(const char* path) {
  std::optional<std::string> real = spoolFile(path);
  if (!real) return nullptr;
  // The proxy reads the resolved path but carries the last part of the path as given:
  // "/spool/a/job.ini" is named "job.ini". A path without a slash is used whole.
  const char* slash = strrchr(path, '/');
  return std::make_unique<PrintProxyUnixFile>(real->c_str(), slash ? slash + 1 : path);
}

// Returns an empty string on success, otherwise the reason, which printersDownloaded stores as the
// entry's refusal.
std::string SPrintConnMgr::addPrinter(SharedPrinter* printer) {
  try {
    return makeQueue(printer);
  } catch (const plat::DynamicFnLoadFailed& e) {
    vlog.debug("%s", e.str());
    vlog.info("CUPS not found - print functionality will be disabled");
    return "CUPS not found";
  }
}

// Everything that can fail comes before the bookkeeping at the end, so an early return leaves
// cupsName unset and backends unchanged, while the PPD file and the socket object go with their
// locals.
std::string SPrintConnMgr::makeQueue(SharedPrinter* p) {
  if (!cupsBackendUsable()) {
    vlog.info("CUPS backend unavailable");
    return "CUPS backend unavailable";
  }
  // removePrinter finds its entry by the same pair, so two entries with equal connection and name
  // could not be told apart.
  for (const auto& b : backends) {
    if (b->printer.connection == p->connection && b->printer.name == p->name) {
      vlog.error("Error: duplicate printer %s", p->name.c_str());
      return "duplicate printer " + p->name;
    }
  }
  if (!p->format) {
    vlog.error("No supported format");
    return "No supported format";
  }
  vlog.debug("Chosen format: %s", p->format->c_str());
  std::unique_ptr<plat::TempFile> ppd;
  try {
    ppd = writePpdFile(*p);
  } catch (const plat::Exception& e) {
    vlog.error("Error generating PPD file: %s", e.str());
    return std::string("Error generating PPD file: ") + e.str();
  }

  const std::string baseText = cutText(p->name, kMaxDescription);
  const std::string baseQueue = cupsQueueName(baseText.c_str());
  std::string text = baseText, queue = baseQueue;
  int suffix = 0;
  // A device URI means that the queue name is taken. If "Office" and "Office_1" exist, the result
  // is "Office_2" with the text "Office [2]". At most 100 names are tried, the plain one and
  // suffixes 1 to 99.
  while (cupsGetDeviceUri(queue.c_str())) {
    // Adding over a taken name would change someone else's queue.
    if (suffix == kMaxSuffix) {
      vlog.error("No free queue name for %s", baseQueue.c_str());
      return "No free queue name for " + baseQueue;
    }
    suffix++;
    queue = baseQueue + "_" + std::to_string(suffix);
    text = baseText + " [" + std::to_string(suffix) + "]";
  }

  char printerId[64];
  snprintf(printerId, sizeof printerId, "0x%lx_0x%x", static_cast<unsigned long>(getpid()),
           nextPrinterNumber());
  // The same id goes into the device id and the socket path, which ties the queue to its socket.
  // Process 4660 with effective uid 1000 and number 1 gives "1000@0x1234_0x1".
  std::string deviceId = std::to_string(geteuid()) + "@" + printerId;
  // The socket first: a queue without one would take jobs that reach nobody.
  std::unique_ptr<BackendPrinter> backend;
  try {
    backend = std::make_unique<BackendPrinter>(*p, backendSocketPath(geteuid(), printerId), this);
  } catch (const plat::Exception& e) {
    vlog.error("Error creating unix domain socket: %s", e.str());
    return std::string("Error creating unix domain socket: ") + e.str();
  }

  vlog.debug("adding printer (%s)", queue.c_str());
  AddRemPrinter& admin = AddRemPrinter::instance();
  if (!admin.addPrinter(queue.c_str(), text.c_str(), ppd->path(), deviceId.c_str(),
                        desktopUser.c_str(), p->format->c_str())) {
    std::string why =
        std::string("Failed to add printer: ") + ippErrorString(int(admin.lastStatus));
    vlog.error("%s", why.c_str());
    return why;
  }
  // The call can succeed with a status other than 0, IPP's plain success. That is logged only, and
  // the queue is kept.
  if (admin.lastStatus != 0)
    vlog.error(
        "CUPS reported an error when adding a printer: %s (0x%x). The CUPS service may need to "
        "be restarted.",
        ippErrorString(int(admin.lastStatus)), admin.lastStatus);
  // Set only once the queue exists, because setDesktopUser, sharePrintJob and updateDefaultPrinter
  // take a present cupsName to mean that there is a queue.
  p->cupsName = queue;
  backend->printer.cupsName = queue;
  backends.push_back(std::move(backend));
  updateDefaultPrinter(nullptr);
  return {};
}

void SPrintConnMgr::removePrinter(SharedPrinter* p) {
  auto it = std::find_if(backends.begin(), backends.end(), [p](const auto& b) {
    return b->printer.connection == p->connection && b->printer.name == p->name;
  });
  // No entry means that makeQueue did not finish for this printer, so there is no queue to take
  // away.
  if (it == backends.end()) return;
  std::string queue = p->cupsName.value_or("");
  vlog.debug("removing printer (%s)", queue.c_str());
  try {
    // The printer is still in printers at this point, so its queue has to be skipped by name; the
    // default moves on before the queue goes.
    updateDefaultPrinter(queue.c_str());
    AddRemPrinter& admin = AddRemPrinter::instance();
    if (!admin.removePrinter(queue.c_str()))
      vlog.error("Failed to remove printer: %s", ippErrorString(int(admin.lastStatus)));
  } catch (const plat::DynamicFnLoadFailed& e) {
    vlog.debug("%s", e.str());
    vlog.info("CUPS not found - print functionality will be disabled");
  }
  // Done even when CUPS refused or is missing, so the entry does not outlive the shared printer.
  backends.erase(it);
}

void SPrintConnMgr::ioAccept(io::Io* io) {
  auto* local = dynamic_cast<os::UnixIo*>(io);
  long peer = -1;
  if (local) {
    try {
      peer = long(os::getPeerEuid(local));
    } catch (const plat::Exception& e) {
      vlog.error("Backend connection: %s", e.str());
    }
  }
  std::optional<uid_t> cups = cupsUid();
  // A peer of -1 means no Unix socket or a failed lookup, and is refused before the cast to uid_t.
  // With the CUPS user at uid 7, peers 0 and 7 pass and 1000 does not; root passes even if the
  // CUPS user is unknown.
  if (peer != 0 && (peer < 0 || !cups || uid_t(peer) != *cups)) {
    vlog.error("Backend connection refused: peer uid %ld is neither root nor %s", peer,
               cupsUserParam().c_str());
    io->shutdown(false, false);
    return;
  }
  backendConns.insert(io);
  io->setHandler(this, true);
}

void SPrintConnMgr::ioReadable(io::Io* io) {
  plat::String path = io->in->readString(kMaxJobPath, true);
  vlog.debug("Print .ini file notification: %s", path.c_str());
  // Only a job wholly in the spool is shared; a refused one is left alone.
  if (std::optional<std::string> description = spoolFile(path.c_str())) {
    if (acceptJob(*description)) sharePrintJob(description->c_str());
  }
  // One connection carries one path and is closed whether or not the job was accepted. A second
  // erase from ioShutdown does no harm.
  backendConns.erase(io);
  io->shutdown(false, false);
}

void SPrintConnMgr::ioShutdown(io::Io* io) {
  // Covers a connection that ends before its path was read; the destructor would otherwise call
  // shutdown on it again.
  backendConns.erase(io);
}

}  // namespace print
