/*
 * Makes a connected stream socket pair and hands one end to each side's MsgIpc. Until ioAccept
 * returns, the end still belongs to this code, so a throw there shuts it down before the exception
 * goes on.
 */
#include "kqcore/libs/rtp/IoPair.h"

#include <sys/socket.h>
#include <unistd.h>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/Mutex.h"

namespace rtp {

void createIoPair(io::Io*& first, io::Io*& second) {
  int fds[2];
  io::makeSocketPair(SOCK_STREAM, fds);
  io::FdIo* a = nullptr;
  try {
    a = new io::FdIo(fds[0], true, false);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  try {
    second = new io::FdIo(fds[1], true, false);
  } catch (...) {
    // fds[0] now belongs to the FdIo and goes through its shutdown; fds[1] is still a bare
    // descriptor and is closed directly.
    a->shutdown(false, false);
    ::close(fds[1]);
    throw;
  }
  // Assigned last, so a failure leaves first unchanged.
  first = a;
}

namespace {

void attachEnd(io::MsgIpc& channel, io::Io* end, int timeoutMs) {
  end->setTimeout(timeoutMs);
  channel.ioAccept(end);
}

}  // namespace

io::Io* attachIoPair(io::MsgIpc& channel, int timeoutMs) {
  io::Io* mine;
  io::Io* theirs;
  createIoPair(mine, theirs);
  try {
    attachEnd(channel, mine, timeoutMs);
  } catch (...) {
    mine->shutdown(false, false);
    theirs->shutdown(false, false);
    throw;
  }
  return theirs;
}

bool attachWorkerEnd(io::MsgIpc& channel, plat::Mutex& mutex, io::Io*& slot, int timeoutMs) {
  io::Io* end;
  {
    // The lock covers the swap alone, and attaching runs outside it. Clearing the slot gives the
    // end to one caller; a second call finds null and returns false.
    plat::Lock l(mutex);
    end = slot;
    slot = nullptr;
  }
  if (!end) return false;
  try {
    attachEnd(channel, end, timeoutMs);
  } catch (...) {
    end->shutdown(false, false);
    throw;
  }
  return true;
}

}  // namespace rtp
