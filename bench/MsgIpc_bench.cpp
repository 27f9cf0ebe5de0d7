// Small named messages per second over a socket pair: one channel writes a
// batch of messages (name and a U32), the other reads them, in one loop.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/io/SocketUtil.h"

namespace {

// Both channels report to one instance, so a close on either side sets the flag that ends the wait
// in BM_SmallMessages.
struct Owner : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override { closed = true; }
  bool closed = false;
};

struct Counter : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    sum += in.readU32();
    count++;
    return true;
  }
  int64_t count = 0;
  uint64_t sum = 0;
};

void BM_SmallMessages(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  io::FdSelectManager mgr;
  int fds[2];
  io::makeSocketPair(SOCK_STREAM, fds);
  Owner owner;
  Counter counter;
  io::MsgIpc sender(&owner, "sender");
  io::MsgIpc receiver(&owner, "receiver");
  receiver.addReader("tick", &counter);
  sender.ioAccept(new io::FdIo(fds[0], true, false));
  receiver.ioAccept(new io::FdIo(fds[1], true, false));
  // Running total over the iterations, matching a count that is never reset: with a batch of 64,
  // the second pass waits until 128 messages have been read.
  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; i++) {
      rdr::FramedOutStream& out = sender.writeMsg("tick");
      out.writeU32(uint32_t(i));
      out.endMsg(false);
    }
    // The batch is pushed out before the wait, which runs on this same thread and ends only once
    // the whole batch is read or a channel closes.
    sender.getOutStream().flush();
    expected += batch;
    while (counter.count < expected && !owner.closed) mgr.processEvents(1000);
  }
  if (owner.closed) state.SkipWithError("channel closed");
  state.SetItemsProcessed(counter.count);
  // Using the sum keeps the payload reads from being optimised away.
  benchmark::DoNotOptimize(counter.sum);
}

BENCHMARK(BM_SmallMessages)->Arg(1)->Arg(64)->Arg(1024);

}  // namespace
