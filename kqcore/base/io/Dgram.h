// The interface of every datagram transport, and of its owner.
//
// receive returns the next datagram as a length and a pointer into the
// transport's own buffer, valid until the next receive on the same transport,
// so a handler consumes a datagram inside its dgramReadable call. The text
// operations never throw.
#pragma once

#include <cstdint>
#include <optional>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/InStream.h"

namespace plat {
class IntParameter;
}

namespace io {

// The send failures that callers handle without closing: a datagram too big
// for the path ("Datagram exceeds MTU", type "DgramFragmentation"), and one
// the local queue had no room for ("Datagram dropped from queue", type
// "DgramDrop").
class DgramFragException : public plat::Exception {
 public:
  DgramFragException();
};
class DgramDropException : public plat::Exception {
 public:
  DgramDropException();
};
// Ends every UDP peer when the UDP listener rebinds: "UDP configuration
// changed", type "DgramAbort".
class DgramAbortException : public plat::Exception {
 public:
  DgramAbortException();
};

// The send rate left for payload when every datagram of `mtu` bytes carries
// `headerBytes` of header: rate - rate * headerBytes / mtu (truncated). -1
// (no limit) stays -1; so does any rate when mtu is not positive, since no
// share can be taken of it.
int64_t rateLessHeaders(int64_t rate, int mtu, int headerBytes);

// `DgramBatchSize` (1..10000, default 20): the most datagrams taken from one
// peer per readiness, read at every readiness.
plat::IntParameter& dgramBatchSizeParam();

class Dgram;

// One datagram of a batch: `count` byte ranges sent as one.
struct DgramOut {
  int count;
  const rdr::Bytes* ranges;
};

class DgramHandler {
 public:
  virtual ~DgramHandler() = default;
  // Datagrams are waiting; take them with Dgram::receive.
  virtual void dgramReadable(Dgram* dgram) = 0;
};

class Dgram {
 public:
  Dgram() = default;
  Dgram(const Dgram&) = delete;
  Dgram& operator=(const Dgram&) = delete;
  virtual ~Dgram() = default;

  // Sends one datagram made of the `count` byte ranges.
  virtual void send(int count, const rdr::Bytes* ranges) = 0;
  // The next datagram waiting, or nothing.
  virtual std::optional<rdr::Bytes> receive() = 0;
  // Installs the owner and starts (null: stops) readiness calls on the
  // calling thread's event loop.
  virtual void setHandler(DgramHandler* handler) = 0;
  virtual const char* displayName() = 0;
  // Defaults: displayName.
  virtual const char* peerEndpoint() { return displayName(); }
  virtual const char* resolvedPeerEndpoint() { return displayName(); }
  virtual const char* peerAddress() { return displayName(); }
  virtual const char* myEndpoint() = 0;
  // Largest payload that can be sent / received; 0 by default.
  virtual int mtu() { return 0; }
  virtual int maxRecvSize() { return 0; }
  // Default: fatal assertion "unimplemented".
  virtual void raiseMaxRecvSize(int size);
  // An owner-defined pointer kept with the transport.
  virtual void* attachment() { return nullptr; }
  // Default: fatal assertion "unimplemented".
  virtual void setAttachment(void* attachment);
  // Send rate limit in bytes per second; -1 for none.
  virtual int64_t maxRate() { return -1; }
  // When the last datagram came from the peer over the path under this
  // transport, whatever it carried (plat::getMonoTime); 0 when the path does
  // not tell.
  virtual plat::Time lastReceived() { return 0; }

  // Sends the datagrams in order and returns how many went out. A full local
  // queue ends the batch early (DgramDropException is never thrown); any
  // other failure is thrown when it meets the first datagram, and otherwise
  // ends the batch before the failing one, which meets it again next time.
  // Default: one send each.
  virtual int sendBatch(int count, const DgramOut* dgrams);

  // One datagram from one buffer.
  void sendBytes(const void* data, int length) {
    rdr::Bytes b{length, static_cast<const uint8_t*>(data)};
    send(1, &b);
  }
};

}  // namespace io
