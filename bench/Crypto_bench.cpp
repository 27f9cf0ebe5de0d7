// Throughput of the protected streams for 1 KB messages: sealing (write and
// flush one message) and opening (verify and read a batch of messages).
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "kqcore/base/crypto/AesEaxStream.h"
#include "kqcore/base/crypto/AesGcmStream.h"
#include "kqcore/base/crypto/HmacShaStream.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/NullOutStream.h"

namespace {

constexpr int kMsg = 1024;
// Messages opened per iteration of BM_Open, 64 KiB of payload in all, over which the cost of
// making and keying the stream is spread.
constexpr int kBatch = 64;
// The bytes not listed are zero. Sealing and opening must start from the same value.
const unsigned char kIv[16] = {1, 2, 3};

// A fixed pattern (1, 8, 15, ...) cut to a byte, so separate calls with the same length give both
// ends the same key.
plat::MBuf<unsigned char> key(int len) {
  plat::MBuf<unsigned char> k(len, true);
  for (int i = 0; i < len; i++) k[i] = static_cast<unsigned char>(i * 7 + 1);
  return k;
}

// The values are also the benchmark arguments, so their order has to agree with the list in
// kinds().
enum Kind { kGcm128, kGcm256, kHmac256, kEax128 };

// GCM and HMAC streams are keyed after construction with a key and kIv, while EAX takes just a key
// in its constructor. makeIn has to mirror each key length and the 256-bit hash choice, or opening
// fails.
std::unique_ptr<crypto::TaggedOutStream> makeOut(Kind kind, rdr::OutStream* sink) {
  switch (kind) {
    case kGcm128:
    case kGcm256: {
      auto s = std::make_unique<crypto::AesGcmOutStream>(sink, 8192);
      s->setKey(key(kind == kGcm128 ? 16 : 32), kIv);
      return s;
    }
    case kHmac256: {
      auto s = std::make_unique<crypto::HmacShaOutStream>(sink, 256, 8192);
      s->setKey(key(64), kIv);
      return s;
    }
    case kEax128:
      return std::make_unique<crypto::AesEaxOutStream>(sink, key(16), 8192);
  }
  return nullptr;
}

std::unique_ptr<crypto::TaggedInStream> makeIn(Kind kind, rdr::InStream* src) {
  switch (kind) {
    case kGcm128:
    case kGcm256: {
      auto s = std::make_unique<crypto::AesGcmInStream>(src, 18432);
      s->setKey(key(kind == kGcm128 ? 16 : 32), kIv);
      return s;
    }
    case kHmac256: {
      auto s = std::make_unique<crypto::HmacShaInStream>(src, 256, 18432);
      s->setKey(key(64), kIv);
      return s;
    }
    case kEax128:
      return std::make_unique<crypto::AesEaxInStream>(src, key(16), 18432);
  }
  return nullptr;
}

void BM_Seal(benchmark::State& state) {
  Kind kind = Kind(state.range(0));
  std::vector<unsigned char> msg(kMsg, 0x5a);
  rdr::NullOutStream sink;
  auto out = makeOut(kind, &sink);
  // One stream serves every iteration, so keying stays outside the timing. The flush ends each
  // message, making the cost that of 1 KB messages and not of larger joined ones.
  for (auto _ : state) {
    out->writeBytes(msg.data(), kMsg);
    out->flush();
  }
  state.SetBytesProcessed(state.iterations() * kMsg);
}

void BM_Open(benchmark::State& state) {
  Kind kind = Kind(state.range(0));
  std::vector<unsigned char> msg(kMsg, 0x5a);
  rdr::MemOutStream frames;
  {
    // Sealed once, outside the timing; the scope ends the sealing stream before its output is
    // read.
    auto out = makeOut(kind, &frames);
    for (int i = 0; i < kBatch; i++) {
      out->writeBytes(msg.data(), kMsg);
      out->flush();
    }
  }
  std::vector<unsigned char> buf(kMsg);
  for (auto _ : state) {
    rdr::MemInStream src(frames.data(), frames.length());
    // The frames were sealed in sequence from a freshly keyed stream, so each replay needs a new
    // opening stream that starts from the same state.
    auto in = makeIn(kind, &src);
    for (int i = 0; i < kBatch; i++) {
      const uint8_t* p = in->readBytes(buf.data(), kMsg);
      benchmark::DoNotOptimize(p);
      in->setCheckpoint();
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * kMsg);
}

void kinds(benchmark::internal::Benchmark* b) {
  b->ArgName("kind");  // 0 AES-GCM-128, 1 AES-GCM-256, 2 HMAC-SHA256, 3 AES-EAX-128
  for (int k : {kGcm128, kGcm256, kHmac256, kEax128}) b->Arg(k);
}

BENCHMARK(BM_Seal)->Apply(kinds);
BENCHMARK(BM_Open)->Apply(kinds);

}  // namespace
