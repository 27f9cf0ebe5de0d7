// The helper program's side of the PAM check messages: one request read
// from the descriptor given on the command line, answered after running
// PAM in this process.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/String.h"

namespace sysauth {

// Answers each "UpcPam" or "UacPam" request it is registered for by running
// PAM in this process (the helper and the root coprocess).
class PamRequestAnswerer : public io::MsgIpc::Reader {
 public:
  // With ownService the PAM service is this process's `PamApplicationName`
  // whatever the request names: the root coprocess does not let its
  // unprivileged peer choose the rules a password is checked by.
  explicit PamRequestAnswerer(bool ownService = false) : ownService_(ownService) {}
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;
  int answered = 0;

 private:
  bool ownService_;
  void answer(io::MsgIpc& channel, bool account, const char* resultName, plat::String& user,
              const char* password, const char* app, bool accountCheck);
};

// argv: program, descriptor number, "-mode=Upc" or "-mode=Uac". Returns the
// exit status: 0 when a request was answered, 1 on bad arguments or a
// broken channel.
int runPamHelper(int argc, char** argv);

}  // namespace sysauth
