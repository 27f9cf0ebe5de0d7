#include "app/ktvqrootcoproc/PrinterRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TempFile.h"
#include "libs/print/CupsApi.h"
#include "libs/print/DeviceUri.h"

namespace coproc {

namespace {

plat::LogSrc printLog("PrinterRequests");

constexpr uint32_t kIppOk = 0x0000;
constexpr uint32_t kIppForbidden = 0x0401;
constexpr uint32_t kIppNotFound = 0x0406;
constexpr uint32_t kIppInternalError = 0x0500;

// A private copy of the server's PPD, taken from a descriptor opened without
// following a link and only when the file is the server's own: the path
// itself could be swapped for a link to any file between a check and CUPS
// reading it, and root would hand that file to CUPS.
class PpdCopy {
 public:
  PpdCopy(const char* path, uid_t owner) : copy_("ktvqppd-") {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      why_ = std::string("cannot open the PPD: ") + std::strerror(errno);
      return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why_ = "the PPD is not a regular file";
    } else if (st.st_uid != owner) {
      why_ = "the PPD is not the server's";
    } else {
      char buf[16384];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && std::fwrite(buf, 1, size_t(n), copy_) != size_t(n)) n = -1;
      if (n < 0 || std::fflush(copy_) != 0) why_ = "the PPD could not be copied";
    }
    close(fd);
  }
  // Empty when the copy is good.
  const std::string& why() const noexcept { return why_; }
  const char* path() const noexcept { return copy_.path(); }

 private:
  plat::TempFile copy_;
  std::string why_;
};

}  // namespace

PrinterRequests::PrinterRequests(io::MsgIpc* channel, uid_t serverUid)
    : channel_(channel), serverUid_(serverUid), queues_(serverUid) {
  ipc = channel_;
  for (const char* name : {"printerAdd", "printerRem", "printerSetAllowed", "printerTidy"})
    channel_->addReader(name, this);
}

PrinterRequests::~PrinterRequests() {
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

bool PrinterRequests::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  // Every field is read before anything is done: a message cut short is
  // read again from its start.
  std::vector<plat::String> args;
  int count = std::strcmp(name, "printerAdd") == 0          ? 6
              : std::strcmp(name, "printerRem") == 0        ? 1
              : std::strcmp(name, "printerSetAllowed") == 0 ? 2
                                                            : 0;
  for (int i = 0; i < count; i++) args.push_back(in.readString8(false));
  // Checked and changed under the one name CUPS will use.
  std::string queue = count > 0 ? print::cupsQueueName(args[0].c_str()) : std::string();
  bool ok = false;
  uint32_t status = kIppOk;
  queues_.lastStatus = kIppOk;
  try {
    print::cupsInit();
    if (count == 6) {
      ok = add(queue, args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(),
               args[5].c_str());
    } else if (count == 1) {
      ok = isOwnQueue(queue) ? queues_.removePrinter(queue.c_str())
                             : refuse(name, queue, "not the server's queue");
    } else if (count == 2) {
      ok = isOwnQueue(queue) ? queues_.setAllowed(queue.c_str(), args[1].c_str())
                             : refuse(name, queue, "not the server's queue");
    } else {
      queues_.tidy();
      ok = true;
    }
    status = queues_.lastStatus;
  } catch (const plat::Exception& e) {
    printLog.error("%s: %s", name, e.str());
    ok = false;
    status = kIppInternalError;
  }
  answer(ok, status);
  return true;
}

bool PrinterRequests::add(const std::string& queue, const char* description, const char* ppdPath,
                          const char* deviceId, const char* user, const char* format) {
  std::string prefix = std::to_string(serverUid_) + "@";
  std::string uri = std::string("ktvq:/") + format + "/" + deviceId;
  uid_t uid = 0;
  if (std::strncmp(deviceId, prefix.c_str(), prefix.size()) != 0 ||
      !print::parseDeviceUri(uri.c_str(), nullptr, &uid, nullptr) || uid != serverUid_)
    return refuse("printerAdd", queue, "the device is not the server's");
  // A new queue, or one of the server's own: never anybody else's printer.
  if (!isOwnQueue(queue) && print::cupsLastError() != int(kIppNotFound))
    return refuse("printerAdd", queue, "not the server's queue");
  PpdCopy ppd(ppdPath, serverUid_);
  if (!ppd.why().empty()) return refuse("printerAdd", queue, ppd.why().c_str());
  return queues_.addPrinter(queue.c_str(), description, ppd.path(), deviceId, user, format);
}

bool PrinterRequests::isOwnQueue(const std::string& queue) const {
  std::optional<std::string> uri = print::cupsGetDeviceUri(queue.c_str());
  uid_t uid = 0;
  return uri && print::parseDeviceUri(uri->c_str(), nullptr, &uid, nullptr) && uid == serverUid_;
}

bool PrinterRequests::refuse(const char* request, const std::string& queue, const char* why) {
  printLog.error("%s refused for queue %s: %s", request, queue.c_str(), why);
  queues_.lastStatus = kIppForbidden;
  return false;
}

void PrinterRequests::answer(bool ok, uint32_t status) {
  rdr::FramedOutStream& out = channel_->writeMsg("printerResult");
  out.writeU8(ok ? 1 : 0);
  out.writeU16(uint16_t(status));
  out.endMsg(true);
}

}  // namespace coproc
