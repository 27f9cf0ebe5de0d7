// Starting a child program with a connected transport to it, on which the
// caller runs an io::MsgIpc channel.
//
// Normally the connection is one end of a socket pair that the child gets
// on the descriptors of `pipeFds`, named by a decimal argument. When the
// child must run as root through the elevation command and this process is
// not root, it is a Unix-domain socket in the per-user directory instead
// (LaunchWithNamedPipe): the child is told the socket's path and the SHA-256
// digest of a 32-byte secret, the parent hands the secret to the peer that
// connects once its uid has been checked, and the child refuses a parent
// that cannot produce it ("Bad hash"). Launch-pipe children are never waited
// for by a destructor: the background reaper (level 1) or init (after
// "-fork") reaps them. Main thread only.
#pragma once

#include <memory>

#include "kqcore/base/os/LaunchParams.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace rdr {
class OutStream;
}

namespace os {

class LaunchWithNamedPipe;

// Type "LaunchFailed", printf-formatted text.
class LaunchFailed : public plat::Exception {
 public:
  explicit LaunchFailed(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Type "ElevateCancelled"; the text of "os_launchwithpipe_elevate_cancelled".
class ElevateCancelled : public plat::Exception {
 public:
  ElevateCancelled();
};

class LaunchWithPipeCallback {
 public:
  // `io` empty: the launch failed. The callee moves the transport out when
  // it takes it over; one left in the holder is shut down afterwards.
  virtual void launched(LaunchIoPtr& io) = 0;
  virtual ~LaunchWithPipeCallback() = default;
};

// `_lppDebug` (bool, false, hidden): the child of a named launch pipe keeps a
// debug log in its private per-user directory.
plat::BoolParameter& lppDebugParam();

class LaunchWithPipe : private plat::Timer::Callback {
 public:
  // Copies the parameters; detach level 0 becomes 1.
  explicit LaunchWithPipe(const LaunchParams& params);
  ~LaunchWithPipe() override;
  LaunchWithPipe(const LaunchWithPipe&) = delete;
  LaunchWithPipe& operator=(const LaunchWithPipe&) = delete;

  // Starts the child and returns the connection, blocking (in named-pipe
  // mode while the elevation program runs, plus up to 5 s). Throws on
  // failure. Once per object.
  LaunchIoPtr launch();
  // The same without blocking: `callback` gets the result on a later pass
  // of this thread's loop (empty when a named-pipe launch failed; a
  // socket-pair launch that fails throws here as launch does). A second
  // start while one is pending is the fatal assertion "!timerDeferredIo".
  void start(LaunchWithPipeCallback* callback);

  // launch, sends the bytes, reads and drops what the child sends until it
  // closes, shuts the connection down.
  void runWithInput(const void* data, int len);
  // launch and copy everything the child sends into `out`.
  void readOutput(rdr::OutStream& out);
  // readOutput into a text; one final line feed dropped with `trim`.
  plat::String readOutputString(bool trim);

  // The parameters as launch extended them.
  const LaunchParams& params() const { return cfg_; }

 private:
  bool handleTimeout(plat::Timer* timer) override;
  bool namedPipeMode() const;

  LaunchParams cfg_;
  std::unique_ptr<LaunchWithNamedPipe> named_;
  LaunchWithPipeCallback* callback_ = nullptr;
  plat::Timer timer_;
  LaunchIoPtr timerDeferredIo_;
};

}  // namespace os
