// Client messages: a server connection that has completed the None
// handshake at 3.8 (first byte even) or 4.1 (odd) reads the rest of the
// input as what the viewer sends, in one piece, until it closes or waits
// for more. Refusals close the connection; nothing else may happen.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/SocketUtil.h"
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

// Drains what the server wrote; false once it has closed its end.
bool drain(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return false;
    if (n < 0) return true;
  }
}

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
  int fds[2];
  io::makeSocketPair(SOCK_STREAM, fds);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  {
    rfb::LoneSConnection owner(new io::FdIo(fds[0], true, false), &setup->registry);
    owner.conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner.conn.start();
    size_t off = 0;
    // Writes as the socket takes it, letting the server read in between.
    for (int pass = 0; pass < 64; pass++) {
      if (off < bytes.size()) {
        ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
        if (n > 0) off += size_t(n);
      }
      setup->mgr.processEvents(0);
      bool open = drain(fds[1]);
      if (!open || (off == bytes.size() && pass > 3)) break;
    }
  }
  for (int i = 0; i < 3; i++) setup->mgr.processEvents(0);
  ::close(fds[1]);
  return 0;
}
