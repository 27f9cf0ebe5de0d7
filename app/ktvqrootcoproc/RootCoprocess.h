// The root coprocess's side of the channel "root": password and account
// checks ("UpcPam", "UacPam"), the server key ("GetPublicKey",
// "GeneratePrivateKey") and the security phase of connections the server
// relays ("SecIpc" and its phase messages), run here with root's rights.
#pragma once

#include <map>
#include <memory>

#include "app/ktvqrootcoproc/FailureDelay.h"
#include "app/ktvqrootcoproc/ItcPamRelay.h"
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/sysauth/unix/HeldMessages.h"
#include "kqcore/libs/sysauth/unix/PamHelper.h"

namespace coproc {

class SecPhase;

class RootCoprocess : private io::MsgIpc::Reader {
 public:
  // `keyFile` empty: no key is held, and the security phase offers no RSA
  // types.
  RootCoprocess(io::MsgIpc* channel, const char* keyFile, io::FdSelectManager* loop);
  ~RootCoprocess() override;
  RootCoprocess(const RootCoprocess&) = delete;
  RootCoprocess& operator=(const RootCoprocess&) = delete;

  // Answers requests until the server closes the channel; a held answer
  // goes out from the loop while other requests are answered.
  void serve();

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void startPhase(rdr::InStream& in);
  void phaseMsg(const char* name, rdr::InStream& in);

  io::MsgIpc* channel_;
  io::FdSelectManager* loop_;
  FailureDelay delay_;
  // The service is this process's own setting, never the server's; failed
  // checks are answered late.
  sysauth::PamRequestAnswerer pam_{true, &delay_};
  // Interactive conversations, each in a helper of its own.
  ItcPamRelay itc_;
  // Relayed phases that failed on a delayed check, answered late.
  sysauth::HeldMessages phaseAnswers_;
  std::unique_ptr<crypto::RsaPrivateKeyStoreFile> keys_;
  std::map<plat::String, std::unique_ptr<SecPhase>, plat::StringLess> phases_;
};

}  // namespace coproc
