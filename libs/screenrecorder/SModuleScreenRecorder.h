// Session-recording consent in one server core. Viewers record on their own
// side; the module tells each whether it may, asks the desktop user (the
// user interface's "recordQuery") about one request at a time in the order
// they came, tells the desktop user who starts and stops recording
// ("recordNotification") and passes on the desktop user's "recordStop".
// While a request waits, nobody's keyboard and pointer input reaches the
// desktop, so nobody can answer the question remotely; a request ends as
// refused once the time the viewer gave has passed. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <set>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rfb/InputFilter.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/screenrecorder/SScreenRecorderExtension.h"

namespace screenrecorder {

class SFeatureScreenRecorder : public score::SFeature {
 public:
  explicit SFeatureScreenRecorder(score::SFeatureManager* manager);
  void addModule(score::SModuleMgr* core) override;
};

class SModuleScreenRecorder : public score::SModule,
                              public plat::ParameterChangedCallback,
                              public SScreenRecorderExtension::Callback,
                              public io::MsgIpc::Reader,
                              public rfb::InputFilter,
                              private plat::Timer::Callback {
 public:
  // A withdrawn question waits this long for the user interface's answer
  // before the next one is asked.
  static constexpr int kWithdrawnWaitMs = 5000;

  explicit SModuleScreenRecorder(score::SModuleMgr* core);
  ~SModuleScreenRecorder() override;

  void uiConnected(bool connected) override;
  void permissionsChanged(svr::SConn* conn, const kqauth::Permissions& previous) override;
  void parameterChanged(plat::ConfigParameter* p, int priority) override;

  void peerEnabled(rfb::Connection* conn, bool enabled) override;
  void startQuery(rfb::Connection* conn, uint16_t timeout) override;
  void cancelQuery(rfb::Connection* conn) override;
  void recordingState(rfb::Connection* conn, bool recording) override;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  void keyEvent(uint32_t keysym, bool down) override;
  void pointerEvent(const rfb::Point& pos, int buttonMask, bool relative) override;

  bool hasRecordPermission(rfb::Connection* conn) const;
  void sendPermChange(rfb::Connection* conn);
  bool isQueryPending() const noexcept { return !queries_.empty(); }

 private:
  struct Query {
    rfb::Connection* conn;  // null once withdrawn
    uint16_t timeout;
  };

  bool handleTimeout(plat::Timer* timer) override;
  void answerFirst(bool allowed, bool uiFlag);
  void refuse(rfb::Connection* conn);
  // The first entry is asked about, its time limit starts.
  void askFirst();
  // The question being shown ends without an answer: the user interface is
  // told to drop it, and its answer, if one comes, is consumed.
  void withdrawFirst();
  void sendNotification(const char* text, uint32_t durationMs);
  void setExtensionEnabled(bool enabled);

  score::SModuleMgr* core_;
  io::MsgIpc* ui_;
  SScreenRecorderExtension extension_;
  std::set<rfb::Connection*> recorders_;
  std::deque<Query> queries_;
  plat::Timer deadline_;
};

}  // namespace screenrecorder
