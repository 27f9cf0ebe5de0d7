// The channel between an owner and its worker thread: two connected ends of
// a Unix-domain stream socket pair, one attached on each side.
#pragma once

namespace io {
class Io;
class MsgIpc;
}  // namespace io

namespace plat {
class Mutex;
}

namespace rtp {

// Both ends are new and owned by the caller; on failure neither exists.
void createIoPair(io::Io*& first, io::Io*& second);
// Owner's side: makes a pair and attaches one end, with `timeoutMs`, to
// `channel`; returns the other end for the worker. On failure neither end
// exists.
io::Io* attachIoPair(io::MsgIpc& channel, int timeoutMs);
// Worker's side: takes the end left in `slot` under `mutex` (the slot is
// cleared) and attaches it, with `timeoutMs`, to `channel`. False when the
// slot was empty; on failure the end is closed.
bool attachWorkerEnd(io::MsgIpc& channel, plat::Mutex& mutex, io::Io*& slot, int timeoutMs);

}  // namespace rtp
