/*
 * Forwards each queue operation as one message to the coprocess and blocks until the answer is in.
 * The shared path is request(): it checks the strings, writes them, and waits while readMsg,
 * called for the "printerResult" message, stores the outcome in result and lastStatus. One answer
 * slot serves all operations, so requests must not overlap.
 */
#include "libs/print/AddRemPrinterIpc.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace print {

namespace {

plat::LogSrc ipcLog("AddRemPrinterIpc");

constexpr const char* kResult = "printerResult";
constexpr size_t kMaxString = 255;
// What a request that got no answer reports.
constexpr uint32_t kNoAnswer = 0x0500;  // server-error-internal-error

}  // namespace

AddRemPrinterIpc::AddRemPrinterIpc(io::MsgIpc* channel) {
  ipc = channel;
  ipc->addReader(kResult, this);
}

AddRemPrinterIpc::~AddRemPrinterIpc() {
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

bool AddRemPrinterIpc::request(const char* name, std::initializer_list<const char*> strings) {
  result = false;
  // Failure is assumed first, so each early return below already reports kNoAnswer instead of the
  // previous operation's status.
  lastStatus = kNoAnswer;
  for (const char* s : strings) {
    // Checked for all strings before writeMsg, so a refusal leaves no half-written message on the
    // channel. 255 is the largest length one byte can hold.
    if (s && std::strlen(s) > kMaxString) {
      ipcLog.error("%s refused: a value is longer than %zu bytes", name, kMaxString);
      return false;
    }
  }
  if (!ipc) {
    ipcLog.error("%s: no channel to the coprocess", name);
    return false;
  }
  try {
    rdr::FramedOutStream& out = ipc->writeMsg(name);
    // A null string travels as an empty one, so the coprocess cannot tell the two apart.
    for (const char* s : strings) out.writeString8(s ? s : "");
    out.endMsg(true);
    sysauth::RootChannelSyncScope scope;
    ipc->waitForMsg(kResult);
  } catch (const plat::Exception& e) {
    ipcLog.error("%s: %s", name, e.str());
    result = false;
    lastStatus = kNoAnswer;
  }
  return result;
}

bool AddRemPrinterIpc::addPrinter(const char* queue, const char* description, const char* ppdPath,
                                  const char* deviceId, const char* allowedUser,
                                  const char* format) {
  return request("printerAdd", {queue, description, ppdPath, deviceId, allowedUser, format});
}

bool AddRemPrinterIpc::removePrinter(const char* queue) {
  return request("printerRem", {queue});
}

bool AddRemPrinterIpc::setAllowed(const char* queue, const char* user) {
  return request("printerSetAllowed", {queue, user});
}

void AddRemPrinterIpc::tidy() {
  request("printerTidy", {});
}

bool AddRemPrinterIpc::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  result = in.readU8() != 0;
  lastStatus = in.readU16();
  return true;
}

}  // namespace print
