// File-transfer throughput: one file moved between two extensions back to
// back in one process (plain and deflated), against a memcpy and a
// loopback socket copy of the same bytes. The size in MiB is the argument
// (64 by default, FT_BENCH_MIB sets another); the figure is bytes per
// second of file data.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/FtBenchSize.h"
#include "libs/ft/FtLoopback_test.h"

namespace {

using ft::test::FtLoopback;

using ft::test::MemFileProxy;

// Half text, half random bytes: the compressed run deflates one and
// passes the other.
std::string content(size_t n, bool text) {
  // A call gives one kind of content throughout: numbered log lines if `text` is set, else random
  // bytes.
  std::string s(n, '\0');
  if (text) {
    std::string line = "Line of a log file that repeats with a counter: ";
    for (size_t i = 0, k = 0; i < n; k++) {
      std::string l = line + std::to_string(k) + "\n";
      // Cuts the last line to fit. The first ten lines are 50 bytes each, so n = 120 would take
      // 50, 50 and 20.
      size_t m = std::min(l.size(), n - i);
      memcpy(s.data() + i, l.data(), m);
      i += m;
    }
    return s;
  }
  // The fixed seed gives the same bytes in each run and each benchmark.
  std::mt19937_64 random(42);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = random();
    memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// Counts what arrives.
class CountingStream : public ft::DownloadManager::Stream {
 public:
  // The largest possible value, so the receiving side sets no practical limit and the figure shows
  // the transfer itself.
  uint64_t window() override { return UINT64_MAX; }
  void data(const uint8_t*, uint32_t length) override { received += length; }
  void end(const char*) override { ended = true; }
  uint64_t received = 0;
  bool ended = false;
};

// The content is made before timing starts, but each iteration times a whole exchange, including
// building the pair of extensions: share, pump, request, pump.
void transfer(benchmark::State& state, bool compress, bool text) {
  size_t size = size_t(state.range(0)) << 20;
  std::string bytes = content(size, text);
  for (auto _ : state) {
    FtLoopback loop;
    // Set before the file is shared, so the choice is in place for the whole exchange.
    loop.b.ext.compress = compress;
    std::vector<std::unique_ptr<ft::FileProxy>> files;
    files.push_back(std::make_unique<MemFileProxy>("f", bytes));
    uint32_t seq = loop.share(std::move(files));
    // Pumped before the request, which refers to the share by its seq.
    loop.pump();
    CountingStream sink;
    loop.request(&sink, {seq, 1}, "f");
    loop.pump();
    // Both are checked, because a transfer can come to its end without having delivered every
    // byte.
    if (!sink.ended || sink.received != size) state.SkipWithError("transfer incomplete");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_FtPlain(benchmark::State& state) {
  transfer(state, false, false);
}
BENCHMARK(BM_FtPlain)->Arg(ftBenchMiB())->Unit(benchmark::kMillisecond);

void BM_FtCompressedText(benchmark::State& state) {
  transfer(state, true, true);
}
BENCHMARK(BM_FtCompressedText)->Arg(ftBenchMiB())->Unit(benchmark::kMillisecond);

// Random bytes hardly shrink, so this shows what the compressing path costs when it gains nothing.
void BM_FtCompressedRandom(benchmark::State& state) {
  transfer(state, true, false);
}
BENCHMARK(BM_FtCompressedRandom)->Arg(ftBenchMiB())->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  size_t size = size_t(state.range(0)) << 20;
  std::string src = content(size, false), dst(size, '\0');
  for (auto _ : state) {
    // In 16 KiB chunks, as the transfer moves it.
    for (size_t i = 0; i < size; i += 16384)
      memcpy(dst.data() + i, src.data() + i, std::min<size_t>(16384, size - i));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Memcpy)->Arg(ftBenchMiB())->Unit(benchmark::kMillisecond);

// The same bytes through a TCP connection on 127.0.0.1.
void BM_LoopbackSocket(benchmark::State& state) {
  size_t size = size_t(state.range(0)) << 20;
  std::string src = content(size, false);
  // One listener serves all iterations. Its port is left at 0 for the kernel to choose, and
  // getsockname puts the real one into addr for the connects below.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no loopback socket");
    close(listener);
    return;
  }
  for (auto _ : state) {
    // Connecting before accepting works on a single thread, because the kernel completes the
    // connection against the listener's backlog; one place is enough with one connection at a
    // time.
    int out = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
      close(out);
      break;
    }
    int in = accept(listener, nullptr, nullptr);
    // Reading needs its own thread: the data is normally far larger than the socket buffers, so a
    // writer with nobody reading would block for good.
    std::thread reader([&] {
      std::vector<char> buf(65536);
      size_t got = 0;
      // Stops by count and not at end of stream, since the sending side is closed only after the
      // join.
      while (got < size) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n <= 0) break;
        got += size_t(n);
      }
    });
    for (size_t i = 0; i < size;) {
      ssize_t n = write(out, src.data() + i, std::min<size_t>(65536, size - i));
      if (n <= 0) break;
      // write may take less than it was offered, so the position moves by what was accepted.
      i += size_t(n);
    }
    // Waiting here makes the iteration last until the bytes are received, not just handed to the
    // kernel.
    reader.join();
    close(out);
    close(in);
  }
  close(listener);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_LoopbackSocket)->Arg(ftBenchMiB())->Unit(benchmark::kMillisecond);

}  // namespace
