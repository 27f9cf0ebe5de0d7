// The floor arbiter of one server core: at most one viewer, the controller,
// has its keyboard, pointer and clipboard input passed to the desktop. It
// carries the extension "FloorControl_v2" on every new connection and sits
// in the server's input chain. Main thread only.
#pragma once

#include <map>
#include <string>

#include "kqcore/base/rfb/InputFilter.h"
#include "libs/flrCtrl/SFloorControlExtension.h"

namespace svr {
class SConn;
class SServerRfb;
}  // namespace svr

namespace flrCtrl {

class SFloorControl : public SFloorControlExtension::Callback, public rfb::InputFilter {
 public:
  explicit SFloorControl(svr::SServerRfb* server);
  ~SFloorControl() override;
  SFloorControl(const SFloorControl&) = delete;
  SFloorControl& operator=(const SFloorControl&) = delete;

  void requestControl(svr::SConn* conn, bool take) override;
  void clientConnected(svr::SConn* conn, bool connected) override;
  // The connection's permissions changed: a controller that may no longer
  // send input loses the floor, and everyone hears what they may do now.
  void permissionsChanged(svr::SConn* conn);

  void keyEvent(uint32_t keysym, bool down) override;
  void pointerEvent(const rfb::Point& pos, int buttonMask, bool relative) override;
  void clientCutText(uint32_t length, const char* text) override;

  bool mayPassInput(svr::SConn* source) const;
  bool qualifiesForControl(svr::SConn* conn) const;
  svr::SConn* getController() const noexcept { return controller_; }

 private:
  const char* clientName(svr::SConn* conn);
  void setController(svr::SConn* conn);
  void releaseFloor();
  void sendStatusToAll();
  void msgClientStatus(svr::SConn* conn);

  std::map<svr::SConn*, std::string> names_;
  svr::SConn* controller_ = nullptr;
  svr::SServerRfb* server_;
  SFloorControlExtension extension_;
};

}  // namespace flrCtrl
