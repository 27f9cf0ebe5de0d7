// Vessin in one server core: hands the user interface a one-time code from
// the directory when it asks ("vessinGenerate" -> "vessinGenerateResult"),
// and puts each viewer that came with a code to the desktop user
// ("vessinQuery" -> "vessinQueryResult", "vessinQueryCancel"). Such a
// viewer skipped the login, so it is never admitted unasked: with no user
// interface to ask, on the server's time-out or when the user interface
// reports one, it gets `QueryTimeoutRights` or is refused. One question at
// a time; another Vessin viewer meanwhile is refused. Each question carries
// a number that its answer repeats, so that a late answer to a question
// already settled is dropped. With `VessinInboundEnable` off such a viewer
// is refused. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/libs/svr/QueryConnHandler.h"
#include "libs/hostedremoteaccess/DirCodeGenerate.h"
#include "libs/score/SModule.h"

namespace plat {
class BoolParameter;
}
namespace smisc {
class SFeatureQueryConnect;
class SModuleQueryConnect;
}  // namespace smisc

namespace hostedremoteaccess {

class JoinMgr;

// `VessinInboundEnable`: reported to the user interface; off, viewers that
// come with a code are refused.
plat::BoolParameter& vessinInboundEnableParam();

class SModuleVessin : public score::SModule,
                      public DirCodeGenerate::Callback,
                      public svr::QueryConnHandler,
                      public io::MsgIpc::Reader,
                      public plat::ParameterChangedCallback,
                      private plat::Timer::Callback {
 public:
  // Extra time the user interface gets past `QueryConnectTimeout` before
  // the server settles the question itself.
  static constexpr int kAnswerGraceMs = 5000;

  // `queryFeature` and `queryModule` (the core's module of that feature)
  // are not owned; the module is asked for through the feature when it may
  // have gone first.
  SModuleVessin(score::SModuleMgr* core, JoinMgr* joinMgr,
                smisc::SFeatureQueryConnect* queryFeature, smisc::SModuleQueryConnect* queryModule);
  ~SModuleVessin() override;

  void uiConnected(bool connected) override;
  void parameterChanged(plat::ConfigParameter* p, int priority) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  // svr::QueryConnHandler
  void queryConnect(svr::SConn* conn) override;
  void cancelQuery(svr::SConn* conn) override;
  bool isAttended() override { return false; }

  void codeResult(const char* code, plat::Time expiry,
                  const hosted::HostedException* error) override;

  svr::SConn* pendingQuery() const noexcept { return pendingQuery_; }

 private:
  bool handleTimeout(plat::Timer* timer) override;
  void generateCode();
  void answerQuery(rdr::InStream& in);
  // Ends the open question unanswered: the server's own time-out answer.
  void settleUnanswered(const char* why);
  void sendGenerateResult(const char* text);
  void sendInboundEnable();
  bool uiReady() const;

  score::SModuleMgr* core_;
  // The core's channel "Ui" is the reader's `ipc`.
  JoinMgr* joinMgr_;
  smisc::SFeatureQueryConnect* queryFeature_;
  smisc::SModuleQueryConnect* queryModule_;
  svr::SConn* pendingQuery_ = nullptr;
  // Of the last question sent.
  uint32_t queryNumber_ = 0;
  std::unique_ptr<DirCodeGenerate> codeRequest_;
  plat::Timer answerDeadline_;
};

}  // namespace hostedremoteaccess
