// Queue administration asked of the root coprocess, for a server that may not
// change CUPS itself. Each request waits for the coprocess's "printerResult".
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "libs/print/AddRemPrinter.h"

namespace print {

class AddRemPrinterIpc : public AddRemPrinter, public io::MsgIpc::Reader {
 public:
  // The channel must be a blocking one; this registers for "printerResult".
  explicit AddRemPrinterIpc(io::MsgIpc* channel);
  ~AddRemPrinterIpc() override;

  bool addPrinter(const char* queue, const char* description, const char* ppdPath,
                  const char* deviceId, const char* allowedUser, const char* format) override;
  bool removePrinter(const char* queue) override;
  bool setAllowed(const char* queue, const char* user) override;
  void tidy() override;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

 private:
  // Writes one request of U8-length strings and waits for its result. A
  // string that does not fit is refused unsent: cut, a user name could name
  // another account.
  bool request(const char* name, std::initializer_list<const char*> strings);

  bool result = false;
};

}  // namespace print
