// The parent's end of a named launch pipe: the socket in the per-user
// directory, the child's launch-pipe arguments and the 32-byte secret.
//
// Only a peer whose effective uid is the expected one gets the secret and
// becomes the child's connection: 0 for an elevated child (also this
// process's own uid when `ElevateCmd` names the elevation command, which
// need not change the uid), else the uid the child runs as. Anybody else is
// logged, disconnected, and the listener goes on waiting. Log source
// "LaunchPipeListener".
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>

#include "kqcore/base/io/Listener.h"
#include "kqcore/base/os/LaunchParams.h"
#include "kqcore/base/os/LaunchProcess.h"

namespace os {

class LaunchWithPipeCallback;
class NamedPipeListener;

class LaunchPipeListener : private io::IoAcceptor {
 public:
  static constexpr int kSecretSize = 32;

  // Appends to cfg->args: "-lppDebug" (with `_lppDebug`), "-hash" and the
  // secret's SHA-256 digest in hexadecimal, "-fork" (when elevating), the
  // socket path, then cfg's trailing arguments (emptied, secret marks kept).
  // Then listens; with a callback, connections arrive through it (exactly
  // one launched call for the first accepted peer).
  LaunchPipeListener(LaunchParams* cfg, LaunchWithPipeCallback* callback);
  // Removes the socket file.
  ~LaunchPipeListener() override;

  // One pending connection (call when the listener is readable): with the
  // expected uid it gets the secret and is returned; another peer is
  // dropped and the result is empty. Throws LaunchFailed "Launch failed:
  // acceptIo() failed for %s" when nothing could be accepted.
  LaunchIoPtr acceptSync();

  NamedPipeListener& listener() { return *listener_; }
  const char* path() const;
  const std::set<uid_t>& allowedPeerUids() const { return allowed_; }

 private:
  void ioAccept(io::Io* io) override;
  // Checks the peer and sends the secret; false (io shut down) when refused.
  bool handOver(io::Io* io);

  LaunchParams* cfg_;
  LaunchWithPipeCallback* callback_;
  std::unique_ptr<NamedPipeListener> listener_;
  unsigned char secret_[kSecretSize];
  std::set<uid_t> allowed_;
  bool delivered_ = false;
};

}  // namespace os
