// The helper program's side of the PAM check messages: one request read
// from the descriptor given on the command line, answered after running
// PAM in this process.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/sysauth/unix/HeldMessages.h"

namespace sysauth {

// Answers each "UpcPam" or "UacPam" request it is registered for by running
// PAM in this process (the helper and the root coprocess). A request may end
// in a number, which its result then ends in too.
class PamRequestAnswerer : public io::MsgIpc::Reader {
 public:
  // Paces password checks (the root coprocess delays failures per user).
  class PacingCallback {
   public:
    virtual ~PacingCallback() = default;
    // Before a password check of the name the request gives: -1 to run it,
    // else the milliseconds after which it is refused without running.
    virtual int refuseUncheckedMs(const char* user) = 0;
    // After it ran: the milliseconds its answer waits.
    virtual int answerDelayMs(const char* user, bool passed) = 0;
  };

  // With ownService the PAM service is this process's `PamApplicationName`
  // whatever the request names: the root coprocess does not let its
  // unprivileged peer choose the rules a password is checked by. `pacing`
  // (may be null) is not owned; a held answer goes out from the thread's
  // event loop, while other requests are answered.
  explicit PamRequestAnswerer(bool ownService = false, PacingCallback* pacing = nullptr);
  ~PamRequestAnswerer() override;
  PamRequestAnswerer(const PamRequestAnswerer&) = delete;
  PamRequestAnswerer& operator=(const PamRequestAnswerer&) = delete;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;
  int answered = 0;
  // Answers waiting for their time.
  size_t heldAnswers() const noexcept { return held_.size(); }

 private:
  // The result body: status and what goes with it.
  void check(rdr::OutStream& out, bool account, plat::String& user, const char* password,
             const char* app, bool accountCheck, bool* passed);

  bool ownService_;
  PacingCallback* pacing_;
  HeldMessages held_;
};

// argv: program, descriptor number, "-mode=Upc" or "-mode=Uac". Returns the
// exit status: 0 when a request was answered, 1 on bad arguments or a
// broken channel.
int runPamHelper(int argc, char** argv);

}  // namespace sysauth
