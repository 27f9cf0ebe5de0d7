// A server connection alone on a transport, for driving the protocol with no
// server around it (the benchmarks and the fuzz targets): its owner answers
// every question the quickest way (viewers are admitted; no preferred
// encoding, ciphers, authentication methods or media) and ignores what the
// viewer asks for. A refusal while reading closes the connection.
#pragma once

#include <cstdint>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfb {

class LoneSConnection : public io::IoHandler, public SConnCallback {
 public:
  // Takes the transport; `secTypes` stays the caller's. Not started: set
  // what the connection shows first, then conn.start().
  LoneSConnection(io::Io* transport, SSecTypeFactoryMgr* secTypes)
      : io(transport), secTypes(secTypes) {
    conn.setCallback(this);
    conn.ioAccept(transport);
    transport->setHandler(this, true);
  }
  ~LoneSConnection() override {
    io->setHandler(nullptr, false);
    io->shutdown(false, false);
  }
  LoneSConnection(const LoneSConnection&) = delete;
  LoneSConnection& operator=(const LoneSConnection&) = delete;

  void ioReadable(io::Io*) override {
    if (conn.getState() == SConnection::kClosed) return;
    try {
      while (conn.getState() != SConnection::kClosed && conn.processMsg()) {
      }
    } catch (const plat::Exception& e) {
      failed = true;
      ConnClose reason;
      translateError(reason, e);
      try {
        conn.close(reason);
      } catch (const plat::Exception&) {
        // Closing a broken transport may fail too; the connection is over.
      }
    }
  }

  // SConnCallback
  void versionAgreed(Connection*) override {}
  void authenticated(Connection*) override {}
  void closing(Connection*, const ConnClose&) override {}
  void sync(Connection*, uint32_t, bool) override {}
  void clientCutText(Connection*, int, const char*) override {}
  void translateError(ConnClose& out, const plat::Exception& e) override {
    out = ConnClose(e.str(), e.type(), ConnClose::kError);
  }
  void secTypesOffered(SConnection*) override {}
  bool queryConnect(SConnection*) override { return true; }
  void clientInit(SConnection*, bool) override {}
  void initialColourMapNeeded(SConnection*) override {}
  void pixelFormatChanged(SConnection*, const PixelFormat&) override {}
  void framebufferUpdateRequest(SConnection*, const Rect&, bool, bool) override {}
  void keyEvent(SConnection*, uint32_t, bool) override {}
  void pointerEvent(SConnection*, const Point&, uint8_t, bool) override {}
  int preferredEncoding(SConnection*, int, const int*) override { return -1; }
  void cursorSupportChanged(SConnection*) override {}
  SSecTypeFactoryMgr* getSecTypeFactory() override { return secTypes; }
  SCipherFactoryMgr* getCipherFactory() override { return nullptr; }
  kqauth::SAuthFactoryMgr* getAuthFactory() override { return nullptr; }
  rtp::VideoSource* getVideoSource() override { return nullptr; }
  aud::AudioSource* getAudioSource() override { return nullptr; }
  bool rekeyAfterAuth() override { return false; }

  SConnection conn;
  io::Io* io;
  SSecTypeFactoryMgr* secTypes;
  // A refusal closed the connection.
  bool failed = false;
};

// The same with the 5.0 registries, which stay the caller's.
class LoneV5SConnection : public LoneSConnection {
 public:
  LoneV5SConnection(io::Io* transport, SCipherFactoryMgr* ciphers, kqauth::SAuthFactoryMgr* auths)
      : LoneSConnection(transport, nullptr), ciphers(ciphers), auths(auths) {}
  SCipherFactoryMgr* getCipherFactory() override { return ciphers; }
  kqauth::SAuthFactoryMgr* getAuthFactory() override { return auths; }

  SCipherFactoryMgr* ciphers;
  kqauth::SAuthFactoryMgr* auths;
};

}  // namespace rfb
