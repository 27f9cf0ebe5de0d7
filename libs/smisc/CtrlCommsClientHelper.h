// The client end of a running server's control channel "CtrlComms": the
// command-line commands, the instance check and the reverse-connection
// command use it. Construction connects to the socket, asks the server to
// answer ("verifyChannel") and only trusts it once the process behind the
// socket proved to run as the expected user (SO_PEERCRED), so that a
// process of another account that took the path is never believed. Every
// wait for an answer is bounded by the transport's time-out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/String.h"
#include "libs/score/ConnInfo.h"

namespace smisc {

class CtrlCommsClientHelper : public io::MsgIpc::Reader {
 public:
  static constexpr int kTimeoutMs = 5000;

  // The default client: the socket of a server of this process's mode and
  // display, run by root in service mode and by this user otherwise. Every
  // failure to reach it reads "Contacting Korvane Lumaris failed: %s; looked
  // for %s" with the error and describeDefaultServer.
  CtrlCommsClientHelper();
  // Connection errors pass unchanged.
  CtrlCommsClientHelper(const char* path, uid_t expectedUid);
  ~CtrlCommsClientHelper() override;
  CtrlCommsClientHelper(const CtrlCommsClientHelper&) = delete;
  CtrlCommsClientHelper& operator=(const CtrlCommsClientHelper&) = delete;

  // The display and second instance the default client aims at.
  static void setClientInstance(uint32_t display, uint32_t instance);
  static plat::String defaultSocketPath();
  // "the MODE mode server of user NAME[ on display :N][, instance I] (PATH)",
  // for the server run by `uid`.
  static plat::String describeDefaultServer(uid_t uid);

  void showStatusDialog();
  void reload();
  void stop();
  void getConnections();
  // Null asks for every parameter.
  void getConfig(const char* name);
  // Sends the settings and waits for the server's verdict; a refusal throws
  // the server's message.
  void setConfig(const plat::ParamValueMap& settings);

  // Reads messages until one of that name was handled; a time-out reads
  // "Timed out waiting for response from Korvane Lumaris".
  void waitFor(const char* name);

  io::MsgIpc& channel() noexcept { return *channel_; }
  const plat::ParamValueMap& params() const noexcept { return params_; }
  const std::vector<score::ConnInfo>& connections() const noexcept { return connections_; }

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

 private:
  // A blocking channel needs no news of its end: the read fails.
  struct Owner : io::MsgIpc::Callback {
    void ipcClosed(io::MsgIpc*) override {}
  };
  // A blocking channel over a socket connected to `path`.
  void open(const char* path);
  // The channel check: "verifyChannel", then the peer's uid on "channelCreds".
  void verify();
  void sendEmpty(const char* name);

  plat::ParamValueMap params_;
  std::vector<score::ConnInfo> connections_;
  Owner owner_;
  std::unique_ptr<io::MsgIpc> channel_;
  uid_t expectedUid_;
  bool credsValid_ = false;
  bool setConfigFailed_ = false;
  plat::String setConfigError_;
};

}  // namespace smisc
