// One descriptor watched by the calling thread's event loop (io::FdManager).
// Derived classes set the descriptor and whether it is owned, register with
// the manager and declare their interest; the manager calls back on its own
// thread. A handler clears its interest and unregisters before it goes.
#pragma once

namespace io {

class FdHandler {
 public:
  explicit FdHandler(int fd = -1, bool ownsFd = true) : fd(fd), ownsFd(ownsFd) {}
  // Closes an owned descriptor; fd becomes -1. Never throws.
  virtual ~FdHandler();

  FdHandler(const FdHandler&) = delete;
  FdHandler& operator=(const FdHandler&) = delete;

  // Readable, an exceptional condition, or marked readable by code.
  virtual void readable() = 0;
  // Writable, or marked writable by code.
  virtual void writable() {}
  // A socket error reported for the descriptor (no manager calls it).
  virtual void setError(int /*error*/) {}
  // The host's network addresses changed (the select manager never calls it).
  virtual void addressChanged() {}
  // The manager is being destroyed: forget it and never use it again.
  virtual void fdManagerDestroyed() {}

  int fd;       // -1 when there is none
  bool ownsFd;  // the destructor closes fd
  // Set by a transport while its non-blocking connect runs; the manager never
  // reads it.
  bool connecting = false;
};

}  // namespace io
