// The feature "AddClient": reverse connections to listening viewers. The
// server's own `-iconnect HOST[::PORT]` connects out once the core exists;
// `-connect HOST[::PORT]` asks a running server over its control channel;
// the user interface sends the same "addClient" request on the channel "Ui".
// Each established transport goes to the core's connection acceptor marked
// "AddClient", "skipAuth" and "skipQuery".
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace smisc {

// Default port of a listening viewer; "HOST:N" with N below 100 means
// 5500 + N.
constexpr int kListeningViewerPort = 5500;
constexpr int kAddClientDisplayRange = 100;
// How long `-connect` waits for the running server's answer.
constexpr int kAddClientTimeoutMs = 10000;

using ReverseTargets = std::vector<std::pair<plat::String, int>>;

class FeatureAddClient : public score::SFeature {
 public:
  explicit FeatureAddClient(score::SFeatureManager* manager)
      : score::SFeature("AddClient", manager) {}

  bool processArg(char*** cursor) override;
  void printCommandUsage(FILE* out, bool all) override;
  void printOptionUsage(FILE* out, bool all) override;
  void addModule(score::SModuleMgr* core) override;

  // The `-iconnect` targets, in command-line order.
  static ReverseTargets& initialTargets();
  // Host (without brackets) and port of an endpoint text; an empty host is
  // "localhost".
  // Throws the endpoint errors.
  static std::pair<plat::String, int> parseTarget(const char* text);

 private:
  bool connectRecognised();
};

class SModuleAddClient : public score::SModule,
                         public io::MsgIpc::Reader,
                         private io::IoConnected,
                         private plat::Timer::Callback {
 public:
  SModuleAddClient(score::SModuleMgr* core, const ReverseTargets& initial);
  ~SModuleAddClient() override;

  void updateStatus(score::SModuleMgr*) override;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void ipcDestroyed(io::MsgIpc* m) override;

  size_t pendingCount() const noexcept { return pending_.size(); }

 private:
  struct Pending {
    std::unique_ptr<io::IoConnector> connector;
    io::MsgIpc* requester;
  };

  // Shows or hides the user interface's menu entry.
  void sendEnabled(bool enabled);
  void startConnection(const char* host, int port, io::MsgIpc* requester);
  // Takes the entry out; its connector is deleted on the next loop pass,
  // never inside its own callback.
  io::MsgIpc* finish(io::IoConnector* connector);
  void answer(io::MsgIpc* requester, const char* error);

  void connected(io::IoConnector* connector, io::Io* io) override;
  void connectFailed(io::IoConnector* connector, const plat::Exception& e) override;
  bool handleTimeout(plat::Timer* timer) override;

  score::SModuleMgr* core_;
  std::vector<Pending> pending_;
  std::vector<std::unique_ptr<io::IoConnector>> finished_;
  plat::Timer startTimer_;
  plat::Timer reapTimer_;
  ReverseTargets initial_;
};

}  // namespace smisc
