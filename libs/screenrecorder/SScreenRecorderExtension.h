// The RFB extension "ScreenRecord". Viewer to server: code 1 u8 recording
// (started or stopped), 2 u16 timeout (ask the desktop user), 3 (withdraw
// the request). Server to viewer: 0 u8 mayRecord u8 mustQuery, 1 u8 allowed
// u8 queryAgain u8 uiFlag, 2 (stop recording). Other codes are ignored.
#pragma once

#include <cstdint>

#include "kqcore/libs/rfb/Extension.h"

namespace screenrecorder {

class SScreenRecorderExtension : public rfb::SExtension {
 public:
  static constexpr const char* kName = "ScreenRecord";

  class Callback {
   public:
    virtual void peerEnabled(rfb::Connection* conn, bool enabled) = 0;
    virtual void startQuery(rfb::Connection* conn, uint16_t timeout) = 0;
    virtual void cancelQuery(rfb::Connection* conn) = 0;
    virtual void recordingState(rfb::Connection* conn, bool recording) = 0;
    virtual ~Callback() = default;
  };

  explicit SScreenRecorderExtension(Callback* callback) : callback_(callback) {}
  ~SScreenRecorderExtension() override = default;

  const char* getName() override { return kName; }
  bool processMsg(rdr::InStream& is, rfb::Connection* conn) override;
  void setEnabled(rfb::Connection* conn, bool enabled) override;
  void peerExtensionEnabled(rfb::Connection* conn, const char* name, bool enabled) override;

  // Nothing is sent to a viewer that has not enabled the extension.
  void sendPermission(rfb::Connection* conn, bool mayRecord, bool mustQuery);
  void sendQueryResult(rfb::Connection* conn, bool allowed, bool queryAgain, bool uiFlag);
  void sendStop(rfb::Connection* conn);

 private:
  void send(rfb::Connection* conn, const uint8_t* bytes, int length);

  Callback* callback_;
};

}  // namespace screenrecorder
