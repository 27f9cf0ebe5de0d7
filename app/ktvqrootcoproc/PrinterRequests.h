// The server's print-queue requests on the channel "root": "printerAdd",
// "printerRem", "printerSetAllowed" and "printerTidy", each answered with
// "printerResult" (u8 success, u16 IPP status). They run with root's rights
// for a server that has only its own, so they may only touch that server's
// virtual printers: queues whose device URI names the server's uid. A
// refused request is answered with success 0 and "forbidden" and logged.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "kqcore/base/io/MsgIpc.h"
#include "libs/print/AddRemPrinterDirect.h"

namespace coproc {

class PrinterRequests : private io::MsgIpc::Reader {
 public:
  // `serverUid`: the uid the server runs as. Every queue added here that is
  // still there goes with the object.
  PrinterRequests(io::MsgIpc* channel, uid_t serverUid);
  ~PrinterRequests() override;
  PrinterRequests(const PrinterRequests&) = delete;
  PrinterRequests& operator=(const PrinterRequests&) = delete;

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  bool add(const std::string& queue, const char* description, const char* ppdPath,
           const char* deviceId, const char* user, const char* format);
  // The queue exists and its device URI names the server's uid.
  bool isOwnQueue(const std::string& queue) const;
  bool refuse(const char* request, const std::string& queue, const char* why);
  void answer(bool ok, uint32_t status);

  io::MsgIpc* channel_;
  uid_t serverUid_;
  print::AddRemPrinterDirect queues_;
};

}  // namespace coproc
