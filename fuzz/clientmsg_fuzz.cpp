// Client messages: a server connection that has completed the None
// handshake at 3.8 (first byte even) or 4.1 (odd) reads the rest of the
// input as what the viewer sends, in one piece, until it closes or waits
// for more. Refusals close the connection; nothing else may happen.
#include <string>

#include "fuzz/FuzzConn.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/LoneSConnection.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbsec/SSecTypeNone.h"

namespace {

struct Setup {
  Setup() : none(&registry, &kqauth::SSessionAnonFactory::instance()) {
    rfb::registerAllEncoders();
    rfb::registerSProtoFactories(false);
    registry.secTypes = {1};
  }
  io::FdSelectManager mgr;
  rfbsec::SSecTypeFactoryMgr registry;
  rfbsec::SSecTypeNoneFactory none;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (size == 0) return 0;
  std::string bytes;
  if (data[0] & 1)
    bytes = std::string("RFB 004.001\n\x01", 13) + std::string("\x80\x03\x00\x10\x01", 5);
  else
    bytes = std::string("RFB 003.008\n\x01\x01", 14);
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzz::Pair pair;
  {
    rfb::LoneSConnection owner(new io::FdIo(pair.near(), true, false), &setup->registry);
    owner.conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner.conn.start();
    pair.feed(setup->mgr, bytes);
  }
  fuzz::settle(setup->mgr);
  return 0;
}
