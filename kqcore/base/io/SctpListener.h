// The passive SCTP endpoint behind a port switch: answers INIT with an INIT
// ACK whose State Cookie carries everything needed, keeps nothing per peer,
// and on a valid COOKIE ECHO creates the association (SctpIo) and hands it
// to its acceptor. Later packets of that peer port go to the association,
// since the switch prefers the exact port pair.
//
// Cookies are bound to the addresses of the path they were made for, so
// listeners of many peers may share one key; a listener without a switch
// then screens the packets of peers that have none yet (screen).
#pragma once

#include <cstdint>

#include "kqcore/base/io/PacketAcceptor.h"
#include "kqcore/base/io/SctpChunks.h"
#include "kqcore/base/io/SctpDebug.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"

namespace io {

class IoAcceptor;

class SctpListener : public PacketAcceptor {
 public:
  static constexpr uint16_t kDefaultPort = 9899;
  static constexpr uint32_t kAdvertisedRwnd = 8388608;

  // Port 0 or less: 9899. Registers (port, 0) when an acceptor is given.
  SctpListener(const plat::SharedPtr<DgramSwitch>& sw, int port, IoAcceptor* acceptor);
  // With a key of the owner's instead of one of its own; `sw` may be null
  // for a listener that only screens.
  SctpListener(const plat::SharedPtr<DgramSwitch>& sw, int port, IoAcceptor* acceptor,
               const plat::MBuf<unsigned char>& key);
  ~SctpListener() override;
  SctpListener(const SctpListener&) = delete;
  SctpListener& operator=(const SctpListener&) = delete;

  void setAcceptor(IoAcceptor* acceptor);
  // Copied into every association created afterwards.
  void setMtuProbing(bool on) { probing_ = on; }

  void receivePacket(int length, const uint8_t* data) override;
  // A packet from a peer that has no switch yet, replies going out on
  // `path`: an INIT is answered as receivePacket would and leaves nothing
  // behind. True only for a COOKIE ECHO to this port whose cookie this key
  // made for `path`, the one packet worth building the peer for.
  bool screen(Dgram& path, int length, const uint8_t* data);
  void receiveError(const plat::Exception&) override {}

  uint16_t port() const { return port_; }

 private:
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Both true when the packet is a valid COOKIE ECHO (with `create`, one
  // that made an association).
  bool process(Dgram& path, int length, const uint8_t* data, bool create);
  void onInit(Dgram& path, SctpChunkView c, uint16_t srcPort);
  bool onCookieEcho(Dgram& path, SctpChunkView c, uint16_t srcPort, uint32_t tag, bool create);

  uint16_t port_;
  plat::MBuf<unsigned char> cookieKey_;
  SctpDebug debug_;
  int logLevel_;
  IoAcceptor* acceptor_;
  plat::SharedPtr<DgramSwitch> switch_;
  bool probing_ = false;
};

}  // namespace io
