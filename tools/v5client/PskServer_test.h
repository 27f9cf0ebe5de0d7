// The server's side of a brokered connection for the 5.0 client's tests: the
// server's own RA4-PSK factory (registered here only) and a connection over
// a transport that carries the keys as the server's offer callback adds
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/crypto/PskAttributes.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/rfbsec/Ra4TestKit_test.h"
#include "kqcore/libs/rfbsec/SCipherRA4.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"

namespace v5client {

struct PskServer {
  static constexpr int kKeyBits = 2048;

  PskServer() : keys(kKeyBits) {
    rfbsec::test::prepareServerSide();
    ciphers.cipherSuites = {0x0602, 0x0703, 0x0f03};
    auth.flows = {kqauth::AuthFlow{}};
    auth.noneFactory = &kqauth::SSessionAnonFactory::instance();
  }

  // A started server connection over `io`, with "requiresPsk" and the
  // server's key, the viewer's key and the expected hash of the viewer's
  // RSA key on it.
  std::unique_ptr<rfbsec::test::V5Owner> accept(io::Io* io, const std::vector<uint8_t>& serverPsk,
                                                const std::vector<uint8_t>& viewerPsk,
                                                const std::vector<uint8_t>& viewerKeyHash,
                                                const char* desktop = "desk") {
    io->addFlag("requiresPsk");
    crypto::makePskAttributes(io->flags, int(serverPsk.size()), serverPsk.data(),
                              int(viewerPsk.size()), viewerPsk.data(), int(viewerKeyHash.size()),
                              viewerKeyHash.data());
    auto owner = std::make_unique<rfbsec::test::V5Owner>(io, &ciphers, &auth);
    owner->conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner->conn.name = plat::String(desktop);
    owner->conn.start();
    return owner;
  }

  rfbsec::ra4test::KeyStore keys;
  rfbsec::SCipherFactoryMgr ciphers;
  rfbsec::SCipherRA4PskFactory psk{&ciphers, &keys};
  kqauth::SAuthFactoryMgr auth;
};

}  // namespace v5client
