// Stream costs: the fixed-width readers and writers on memory streams, V4
// framing of small and large messages, and descriptor streams over a
// socketpair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/FdOutStream.h"
#include "kqcore/base/rdr/FixedMemOutStream.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/OutStreamV4.h"

namespace {

constexpr int kBlock = 64 * 1024;

// Shown as the time per operation.
void perOp(benchmark::State& state, int64_t opsPerIteration) {
  state.counters["per_op"] =
      benchmark::Counter(double(opsPerIteration * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MemReadU8(benchmark::State& state) {
  std::vector<uint8_t> data(kBlock, 0x5A);
  for (auto _ : state) {
    rdr::MemInStream in(data.data(), kBlock);
    for (int i = 0; i < kBlock; i++) benchmark::DoNotOptimize(in.readU8());
  }
  perOp(state, kBlock);
}
BENCHMARK(BM_MemReadU8);

void BM_MemReadU32(benchmark::State& state) {
  std::vector<uint8_t> data(kBlock, 0x5A);
  for (auto _ : state) {
    rdr::MemInStream in(data.data(), kBlock);
    for (int i = 0; i < kBlock / 4; i++) benchmark::DoNotOptimize(in.readU32());
  }
  perOp(state, kBlock / 4);
}
BENCHMARK(BM_MemReadU32);

void BM_MemWriteU32(benchmark::State& state) {
  std::vector<uint8_t> data(kBlock);
  rdr::FixedMemOutStream out;
  for (auto _ : state) {
    out.setBuffer(data.data(), kBlock);
    for (uint32_t i = 0; i < kBlock / 4; i++) out.writeU32(i);
    benchmark::ClobberMemory();
  }
  perOp(state, kBlock / 4);
}
BENCHMARK(BM_MemWriteU32);

// The floor of the fixed-width writers: one byte-swapped store per value
// through a local pointer, with the same bounds check per value. The pointer
// is hidden from the optimiser at each step so that the loop stays scalar.
void BM_ByteSwappedStoreU32(benchmark::State& state) {
  std::vector<uint8_t> data(kBlock);
  for (auto _ : state) {
    uint8_t* p = data.data();
    uint8_t* end = p + kBlock;
    for (uint32_t i = 0; i < kBlock / 4; i++) {
      benchmark::DoNotOptimize(p);
      if (end - p < 4) state.SkipWithError("overrun");
      uint32_t v = __builtin_bswap32(i);
      std::memcpy(p, &v, 4);
      p += 4;
    }
    benchmark::ClobberMemory();
  }
  perOp(state, kBlock / 4);
}
BENCHMARK(BM_ByteSwappedStoreU32);

// Values written into an open V4 message, as the RFB writer does.
template <typename T>
void BM_V4WriteInt(benchmark::State& state) {
  std::vector<uint8_t> wire(kBlock + 4096);
  rdr::FixedMemOutStream mem;
  rdr::OutStreamV4 out(&mem);
  constexpr int kCount = kBlock / int(sizeof(T));
  for (auto _ : state) {
    mem.setBuffer(wire.data(), int(wire.size()));
    out.setUnderlying(&mem);
    out.startMsg();
    for (int i = 0; i < kCount; i++) {
      if constexpr (sizeof(T) == 4)
        out.writeU32(uint32_t(i));
      else
        out.writeU16(uint16_t(i));
    }
    out.endMsg(false);
    benchmark::ClobberMemory();
  }
  perOp(state, kCount);
}
BENCHMARK(BM_V4WriteInt<uint32_t>)->Name("BM_V4WriteU32");
BENCHMARK(BM_V4WriteInt<uint16_t>)->Name("BM_V4WriteU16");

// About 1 MiB of messages of the given size per iteration.
int messagesPerIteration(int size) {
  int n = (1 << 20) / size;
  return n < 1 ? 1 : n;
}

void BM_V4Write(benchmark::State& state) {
  const int size = int(state.range(0));
  const int count = messagesPerIteration(size);
  std::vector<uint8_t> msg(size_t(size), 0x33);
  std::vector<uint8_t> wire(size_t(count) * size_t(size + 8) + 4096);
  rdr::FixedMemOutStream mem;
  rdr::OutStreamV4 out(&mem);
  for (auto _ : state) {
    mem.setBuffer(wire.data(), int(wire.size()));
    out.setUnderlying(&mem);
    for (int i = 0; i < count; i++) {
      out.startMsg();
      out.writeBytes(msg.data(), size);
      out.endMsg(false);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count * size);
}
BENCHMARK(BM_V4Write)->Arg(50)->Arg(1 << 20);

void BM_V4Read(benchmark::State& state) {
  const int size = int(state.range(0));
  const int count = messagesPerIteration(size);
  std::vector<uint8_t> msg(size_t(size), 0x33);
  std::vector<uint8_t> wire(size_t(count) * size_t(size + 8) + 4096);
  rdr::FixedMemOutStream mem(wire.data(), int(wire.size()));
  {
    rdr::OutStreamV4 out(&mem);
    for (int i = 0; i < count; i++) {
      out.startMsg();
      out.writeBytes(msg.data(), size);
      out.endMsg(false);
    }
  }
  const int wireLength = mem.length();
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  for (auto _ : state) {
    rdr::MemInStream src(wire.data(), wireLength);
    rdr::InStreamV4 in(&src);
    for (int i = 0; i < count; i++) {
      in.startMsg(true);
      benchmark::DoNotOptimize(in.readBytes(buf.data(), size));
      in.endMsg();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count * size);
}
BENCHMARK(BM_V4Read)->Arg(50)->Arg(1 << 20);

// A writer thread pushes 8 MiB through an FdOutStream; this thread reads it
// back through an FdInStream.
void BM_SocketPairFdStreams(benchmark::State& state) {
  constexpr int kTotal = 8 << 20;
  constexpr int kReadUnit = 16384;
  int fd[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<uint8_t> chunk(kBlock, 0x77), buf(kBlock);
  rdr::FdInStream in(fd[0]);
  for (auto _ : state) {
    std::thread writer([&] {
      rdr::FdOutStream out(fd[1]);
      for (int sent = 0; sent < kTotal; sent += kBlock) out.writeBytes(chunk.data(), kBlock);
      out.flush();
    });
    // Units within the buffer, each committed, as a state machine reads.
    for (int got = 0; got < kTotal; got += kReadUnit) {
      benchmark::DoNotOptimize(in.readBytes(buf.data(), kReadUnit));
      in.setCheckpoint();
    }
    writer.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
  close(fd[0]);
  close(fd[1]);
}
BENCHMARK(BM_SocketPairFdStreams)->UseRealTime();

}  // namespace
