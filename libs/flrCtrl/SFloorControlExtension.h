// The RFB extension "FloorControl_v2": a viewer asks for the floor or gives
// it up (u8 take) and is told its own status (u8 may take control, u8 is
// controller). Everything it hears goes to its callback, the arbiter.
#pragma once

#include "kqcore/libs/rfb/Extension.h"

namespace svr {
class SConn;
}

namespace flrCtrl {

class SFloorControlExtension : public rfb::SExtension {
 public:
  static constexpr const char* kName = "FloorControl_v2";

  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void requestControl(svr::SConn* conn, bool take) = 0;
    virtual void clientConnected(svr::SConn* conn, bool connected) = 0;
  };

  explicit SFloorControlExtension(Callback* callback) : callback_(callback) {}
  ~SFloorControlExtension() override = default;

  const char* getName() override { return kName; }
  bool processMsg(rdr::InStream& is, rfb::Connection* conn) override;
  void setEnabled(rfb::Connection* conn, bool enabled) override;
  // A viewer without the extension is closed here when legacy viewers are
  // refused.
  void connectionInitialised(rfb::Connection* conn) override;

 private:
  Callback* callback_;
};

}  // namespace flrCtrl
