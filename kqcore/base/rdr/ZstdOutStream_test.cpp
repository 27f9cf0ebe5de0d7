// Compression parameters of the zstd stream over those of its level.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/ZstdOutStream.h"

namespace rdr {
namespace zstdparams_test {
namespace {

using Param = ZstdOutStream::Param;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

std::string bytesOf(MemOutStream& out, int from = 0) {
  return std::string(reinterpret_cast<const char*>(out.data()) + from, size_t(out.length() - from));
}

// The peer's decoder, optionally limited to a window of 2^windowLogMax.
// Throws what the library says.
std::string decode(const std::string& in, int windowLogMax = 0) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (windowLogMax) ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, windowLogMax);
  std::string out;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::string chunk(65536, '\0');
  for (;;) {
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    size_t rc = ZSTD_decompressStream(d, &dst, &src);
    out.append(chunk.data(), dst.pos);
    if (ZSTD_isError(rc)) {
      ZSTD_freeDCtx(d);
      throw std::runtime_error(ZSTD_getErrorName(rc));
    }
    if (src.pos == src.size && dst.pos < dst.size) break;
  }
  ZSTD_freeDCtx(d);
  return out;
}

TEST(ZstdOutStreamParams, WindowReachesBackFromTheNextFrame) {
  MemOutStream wire;
  ZstdOutStream out(&wire, 0, 1);
  const std::string head = randomBytes(5000, 1);
  out.writeBytes(head.data(), int(head.size()));
  out.flush();

  // Data in the open frame: a new value ends it.
  out.setParameter(Param::kWindowLog, 21);
  EXPECT_EQ(out.getParameter(Param::kWindowLog), 21);
  const int first = wire.length();
  EXPECT_EQ(ZSTD_findFrameCompressedSize(wire.data(), size_t(first)), size_t(first));
  out.setParameter(Param::kWindowLog, 21);  // the same value: nothing happens
  EXPECT_EQ(wire.length(), first);

  // Half of a random MiB again, 1 MiB back: beyond level 1's own window.
  const std::string mib = randomBytes(1 << 20, 2);
  const std::string body = mib + mib.substr(0, 1 << 19);
  out.writeBytes(body.data(), int(body.size()));
  out.flush();
  const std::string second = bytesOf(wire, first);
  EXPECT_LT(second.size(), mib.size() + 65536) << "the repeat was not found";

  EXPECT_EQ(decode(bytesOf(wire)), head + body);
  EXPECT_THROW(decode(second, 20), std::runtime_error) << "the frame asks for 2 MiB";
  EXPECT_EQ(decode(bytesOf(wire).substr(0, size_t(first)), 20), head);

  // 0 hands the choice back to the level.
  out.setParameter(Param::kWindowLog, 0);
  const int third = wire.length();
  out.writeBytes(body.data(), int(body.size()));
  out.flush();
  EXPECT_GT(wire.length() - third, int(body.size()) - 65536) << "still the wide window";
  EXPECT_EQ(decode(bytesOf(wire, third), 20), body);
}

TEST(ZstdOutStreamParams, RefusedValuesKeepTheStreamWorking) {
  // Before anything is written there is no frame to end, and no stream to
  // end it into.
  ZstdOutStream unattached;
  unattached.setParameter(Param::kMinMatch, 5);
  EXPECT_EQ(unattached.getParameter(Param::kMinMatch), 5);

  MemOutStream wire;
  ZstdOutStream out(&wire, 0, 3);
  out.setParameter(Param::kHashLog, 15);
  struct Case {
    Param p;
    int value;
  };
  for (const Case& c : {Case{Param::kWindowLog, 40}, Case{Param::kStrategy, 99},
                        Case{Param::kMinMatch, -1}, Case{Param::kHashLog, 1000}}) {
    SCOPED_TRACE(int(c.p));
    const int before = out.getParameter(c.p);
    EXPECT_THROW(out.setParameter(c.p, c.value), plat::Exception);
    EXPECT_EQ(out.getParameter(c.p), before);
  }
  const std::string text(20000, 'x');
  out.writeBytes(text.data(), int(text.size()));
  out.flush();
  EXPECT_EQ(decode(bytesOf(wire)), text);
  // A reset keeps the parameters.
  out.reset();
  EXPECT_EQ(out.getParameter(Param::kHashLog), 15);
}

}  // namespace
}  // namespace zstdparams_test
}  // namespace rdr
