// The passive SCTP endpoint behind a port switch: answers INIT with an INIT
// ACK whose State Cookie carries everything needed, keeps nothing per peer,
// and on a valid COOKIE ECHO creates the association (SctpIo) and hands it
// to its acceptor. Later packets of that peer port go to the association,
// since the switch prefers the exact port pair.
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
  ~SctpListener() override;
  SctpListener(const SctpListener&) = delete;
  SctpListener& operator=(const SctpListener&) = delete;

  void setAcceptor(IoAcceptor* acceptor);
  // Copied into every association created afterwards.
  void setMtuProbing(bool on) { probing_ = on; }

  void receivePacket(int length, const uint8_t* data) override;
  void receiveError(const plat::Exception&) override {}

  uint16_t port() const { return port_; }

 private:
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void onInit(SctpChunkView c, uint16_t srcPort);
  // True when an association was created.
  bool onCookieEcho(SctpChunkView c, uint16_t srcPort, uint32_t tag);

  uint16_t port_;
  plat::MBuf<unsigned char> cookieKey_;
  SctpDebug debug_;
  int logLevel_;
  IoAcceptor* acceptor_;
  plat::SharedPtr<DgramSwitch> switch_;
  bool probing_ = false;
};

}  // namespace io
