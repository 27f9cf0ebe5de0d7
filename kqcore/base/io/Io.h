// A connected byte-stream transport: an input and an output stream, a set of
// flag texts and one owner (the IoHandler), called on the transport's
// event-loop thread when input arrives, when output has drained and when the
// transport has shut down.
//
// Transports end their own life: once handed to a handler an Io is never
// deleted by its user; shutdown ends it, and the transport deletes itself
// (after telling the handler through ioShutdown when asked to).
#pragma once

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace io {

class Dgram;
class Io;

// The transport flags: ordered (byte-wise), each text at most once. Texts in
// use: "incoming", "requiresKeepAlive", "secureTransport", "requiresEnc",
// "requiresPsk", "skipAuth", "requiresAuth", "requiresQuery", "skipQuery",
// "connTransfer".
using IoFlag = plat::StringSet;

class IoHandler {
 public:
  virtual ~IoHandler() = default;
  // Input is available, or the input stream has a condition to report (a
  // time-out, the end of the stream). An incomplete message throws
  // rdr::BlockException (called again when more arrives); any other
  // plat::Exception ends the connection.
  virtual void ioReadable(Io* io) = 0;
  // The buffered output has been written out, or a connect has completed.
  virtual void ioWritable(Io* /*io*/) {}
  // The transport has finished shutting down and is about to delete itself.
  virtual void ioShutdown(Io* /*io*/) {}
};

class Io {
 public:
  Io() = default;
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  virtual ~Io() = default;

  // Installs the owner and registers with the calling thread's event loop;
  // null removes it.
  virtual void setHandler(IoHandler* handler, bool wantReadable) = 0;
  // Ends the transport: with flush the buffered output goes out first; with
  // tellHandler the owner gets ioShutdown at the end. The transport then
  // deletes itself: the caller must not touch it afterwards.
  virtual void shutdown(bool flush, bool tellHandler) = 0;
  // An ioReadable call at the next loop pass even without new input.
  // Default: fatal assertion.
  virtual void markReadable();
  // The datagram transport under this one, or null.
  virtual Dgram* dgram() { return nullptr; }
  // A datagram of its own for a port pair on the same datagram path (the
  // media of protocol 6.0); empty without a path.
  virtual plat::SharedPtr<Dgram> createPortDgram(uint16_t localPort, uint16_t remotePort);
  // Names; owned by the transport, valid while it lives.
  virtual const char* displayName() = 0;
  virtual const char* peerEndpoint() = 0;
  virtual const char* resolvedPeerEndpoint() { return peerEndpoint(); }
  virtual const char* peerAddress() = 0;
  virtual const char* myEndpoint() = 0;
  // Time-out of blocking waits of both streams.
  virtual void setTimeout(int ms) = 0;
  // True while written output waits for the peer to take it; the handler
  // hears ioWritable once it has gone. Default: never.
  virtual bool outputBlocked() { return false; }
  // The transport carries secrets: its buffers are zeroed before they are
  // freed. Default: it has none of its own.
  virtual void setWipe(bool /*on*/) {}

  bool hasFlag(const char* flag) const { return flags.count(flag) != 0; }
  void addFlag(const char* flag) {
    if (!hasFlag(flag)) flags.insert(plat::String(flag));
  }
  void removeFlag(const char* flag) {
    auto it = flags.find(flag);
    if (it != flags.end()) flags.erase(it);
  }

  // U8 count, then each flag as a U8-length string (cut at 255 bytes); 256
  // or more flags are a fatal assertion.
  void writeFlags(rdr::OutStream& out) const;
  // The reverse; each text is repaired to valid UTF-8 and added to the set.
  void readFlags(rdr::InStream& in);

  rdr::InStream* in = nullptr;
  rdr::OutStream* out = nullptr;
  IoFlag flags;
};

}  // namespace io
