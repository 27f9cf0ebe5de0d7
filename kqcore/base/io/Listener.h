// How new connections reach their owners passively: a Listener hands every
// accepted transport to its IoAcceptor.
#pragma once

namespace io {

class Io;

class IoAcceptor {
 public:
  virtual ~IoAcceptor() = default;
  // Takes ownership of a new connected transport. An acceptor that throws
  // keeps no reference to it (a listener then closes it).
  virtual void ioAccept(Io* io) = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // A non-null acceptor starts listening into it; null stops listening.
  virtual void setAcceptor(IoAcceptor* acceptor) = 0;
};

class FdListener;

// Told when a listener learns that the host's addresses changed.
class FdAddressChanged {
 public:
  virtual ~FdAddressChanged() = default;
  virtual void addressChanged(FdListener* listener) = 0;
};

}  // namespace io
