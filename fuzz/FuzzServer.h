// An RFB server of the targets that reach the server library: a still
// desktop of 64 x 32, the None type with sessions that hold every
// permission, the encoders and protocols a server program has, and the
// bytes a 4.1 viewer sends to reach the normal state.
#pragma once

#include <memory>
#include <string>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/OutStreamV4.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbsec/SSecTypeNone.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "kqcore/libs/svr/StillDesktop.h"

namespace fuzz {

class Sessions : public kqauth::SSessionNoneFactory {
 public:
  std::unique_ptr<kqauth::SSession> create(const char* backend) override {
    return std::make_unique<kqauth::SSessionWithPerms>(
        "", backend, kqauth::Permissions("abcdefghijklmnopqrstuvwxyz"));
  }
};

// The server lives as long as the object; the loop is the caller's.
class Server {
 public:
  explicit Server(io::FdSelectManager& mgr) : mgr(mgr), none(&registry, &sessions) {
    rfb::registerAllEncoders();
    rfb::registerSProtoFactories(false);
    registry.secTypes = {1};
    server =
        std::make_unique<svr::SServerRfb>("desk", &desktop, &registry, nullptr, nullptr, false);
  }
  ~Server() {
    server.reset();
    for (int i = 0; i < 3; i++) mgr.processEvents(0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  io::FdSelectManager& mgr;
  svr::StillDesktop desktop{64, 32};
  Sessions sessions;
  rfbsec::SSecTypeFactoryMgr registry;
  rfbsec::SSecTypeNoneFactory none;
  std::unique_ptr<svr::SServerRfb> server;
};

// One message of 4.1 or later, in V4 frames.
inline std::string v4Message(const std::string& body) {
  rdr::MemOutStream mem;
  rdr::OutStreamV4 v4(&mem);
  v4.startMsg();
  v4.writeBytes(body.data(), int(body.size()));
  v4.endMsg(true);
  return std::string(reinterpret_cast<const char*>(mem.data()), size_t(mem.length()));
}

// A 4.1 viewer's version, the None type and a shared ClientInit.
inline std::string v41Start() {
  return std::string("RFB 004.001\n\x01", 13) + v4Message(std::string("\x00\x10\x01", 3));
}

}  // namespace fuzz
