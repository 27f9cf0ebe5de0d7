// Named messages on a blocking channel: the input arrives from the peer end
// of a socket pair, which then shuts down; readers take a number, a string
// or skip.
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/io/SocketUtil.h"

namespace {

struct Owner : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override {}
};

struct Reader : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    if (name[0] == 'n') in.readU32();
    if (name[0] == 's') in.readString8(true);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;  // the socket buffer holds it all
  static io::FdSelectManager manager;
  int fds[2];
  io::makeSocketPair(SOCK_STREAM, fds);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fds[1], data + done, size - done);
    if (n <= 0) abort();
    done += size_t(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  {
    Owner owner;
    Reader reader;
    io::MsgIpc ipc(&owner, "fuzz", true);
    for (const char* name : {"n", "s", "skip", "keyEvent"}) ipc.addReader(name, &reader);
    auto* fdio = new io::FdIo(fds[0], true, false);
    ipc.ioAccept(fdio);
    fdio->setTimeout(2000);
    fuzz::refusalIsFine([&] { ipc.readUntilEnd(); });
  }
  ::close(fds[1]);
  return 0;
}
