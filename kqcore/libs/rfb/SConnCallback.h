// The hooks through which a server connection reaches its owner.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Rect.h"
#include "kqcore/libs/rfb/ConnCallback.h"

namespace kqauth {
class SAuthFactoryMgr;
}
namespace rtp {
class VideoSource;
}
namespace aud {
class AudioSource;
}

namespace rfb {

class SConnection;
class SSecTypeFactoryMgr;
class SCipherFactoryMgr;

class SConnCallback : public ConnCallback {
 public:
  // The authentication exchange begins.
  virtual void secTypesOffered(SConnection* conn) = 0;
  // Security is complete; true lets the connection proceed at once.
  virtual bool queryConnect(SConnection* conn) = 0;
  virtual void clientInit(SConnection* conn, bool shared) = 0;
  virtual void initialColourMapNeeded(SConnection* conn) = 0;
  virtual void pixelFormatChanged(SConnection* conn, const PixelFormat& pf) = 0;
  virtual void framebufferUpdateRequest(SConnection* conn, const Rect& r, bool incremental,
                                        bool remove) = 0;
  virtual void keyEvent(SConnection* conn, uint32_t key, bool down) = 0;
  virtual void pointerEvent(SConnection* conn, const Point& pos, uint8_t buttonMask, bool flag) = 0;
  // 0 or more replaces the client's choice.
  virtual int preferredEncoding(SConnection* conn, int count, const int* encodings) = 0;
  virtual void cursorSupportChanged(SConnection* conn) = 0;
  // A SetEncodings message has been applied.
  virtual void encodingsSet(SConnection*) {}
  virtual SSecTypeFactoryMgr* getSecTypeFactory() = 0;
  virtual SCipherFactoryMgr* getCipherFactory() = 0;
  virtual kqauth::SAuthFactoryMgr* getAuthFactory() = 0;
  virtual rtp::VideoSource* getVideoSource() = 0;
  virtual aud::AudioSource* getAudioSource() = 0;
  // Protocol 5.0 asks whether to re-key after authentication.
  virtual bool rekeyAfterAuth() = 0;
};

}  // namespace rfb
