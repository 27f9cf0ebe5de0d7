/*
 * Gathers written bytes in a fixed buffer and runs them through one zstd context, whose output
 * lands directly in the free space of the underlying stream. Both a full buffer and a flush go
 * through compressBuffer; flushCompressed then drains what the library still holds back. The
 * pending flag marks a frame as open, from the first bytes compressed until resetContext. Settings
 * are stored in the object first and reach the context only through applyParameters, so a frame
 * keeps those it began with.
 */
#include "kqcore/base/rdr/ZstdOutStream.h"

#include <zstd.h>

#include <iterator>

namespace rdr {

namespace {

class ZstdException : public plat::Exception {
 public:
  ZstdException(const char* call, size_t code)
      : plat::Exception(0, "%s: %s (%lld)", call, ZSTD_getErrorName(code), (long long)code) {}
};

size_t checked(const char* call, size_t rc) {
  if (ZSTD_isError(rc)) throw ZstdException(call, rc);
  return rc;
}

// Output room guaranteed before each call, so that the library never
// stalls on a tiny window.
constexpr int kCompressRoom = 12;
constexpr int kMaxFlushRoom = 32;

// Indexed by Param, so the order must match that enum; the assertion below catches only a
// differing count.
constexpr ZSTD_cParameter kParams[] = {ZSTD_c_windowLog, ZSTD_c_hashLog,  ZSTD_c_chainLog,
                                       ZSTD_c_searchLog, ZSTD_c_minMatch, ZSTD_c_targetLength,
                                       ZSTD_c_strategy};
static_assert(std::size(kParams) == size_t(ZstdOutStream::Param::kCount));

}  // namespace

ZstdOutStream::ZstdOutStream(OutStream* os, int bufferSize, int level_)
    : underlying(os),
      level(level_),
      cctx(nullptr),
      buffer(bufferSize > 0 ? bufferSize : kDefaultBufferSize) {
  cctx = ZSTD_createCCtx();
  if (!cctx) throw plat::Exception("ZSTD_createCCtx");
  try {
    applyParameters();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    ZSTD_freeCCtx(cctx);
    throw;
  }
  ptr = buffer.data();
  end = ptr + buffer.length();
}

ZstdOutStream::~ZstdOutStream() {
  ZSTD_freeCCtx(cctx);
}

void ZstdOutStream::applyParameters() {
  checked("ZSTD_CCtx_setParameter", ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level));
  // Literal compression mode: always compress literals.
  checked("ZSTD_CCtx_setParameter", ZSTD_CCtx_setParameter(cctx, ZSTD_c_experimentalParam5, 1));
  // Zeros are skipped, so an override set back to 0 disappears only because resetContext clears
  // the context's parameters first.
  for (size_t i = 0; i < params.size(); i++)
    if (params[i])
      checked("ZSTD_CCtx_setParameter", ZSTD_CCtx_setParameter(cctx, kParams[i], params[i]));
}

void ZstdOutStream::resetContext() {
  checked("ZSTD_resetParameter", ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters));
  applyParameters();
  pending = false;
}

void ZstdOutStream::compressBuffer() {
  if (!underlying) throw plat::Exception("ZstdOutStream: no underlying stream");
  ZSTD_inBuffer in = {buffer.data(), size_t(ptr - buffer.data()), 0};
  // One call may stop early when the output space fills, so this repeats until the library has
  // taken all the input.
  while (in.pos < in.size) {
    if (underlying->nSpace() < kCompressRoom) underlying->overrun(kCompressRoom, 1);
    pending = true;
    ZSTD_outBuffer out = {underlying->getPtr(), size_t(underlying->nSpace()), 0};
    checked("ZSTD_compressStream", ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue));
    underlying->setptr(underlying->getPtr() + out.pos);
  }
  offset = addPos(offset, int(ptr - buffer.data()));
  ptr = buffer.data();
}

bool ZstdOutStream::flushCompressed(bool endFrame) {
  compressBuffer();
  // With no frame open, a flush emits nothing, not even an empty frame. A plain flush leaves
  // pending set, as the frame goes on.
  if (!pending) return false;
  int need = 1;
  for (;;) {
    if (underlying->nSpace() < need) underlying->overrun(need, 1);
    ZSTD_inBuffer in = {nullptr, 0, 0};
    ZSTD_outBuffer out = {underlying->getPtr(), size_t(underlying->nSpace()), 0};
    size_t left =
        checked("ZSTD_compressStream",
                ZSTD_compressStream2(cctx, &out, &in, endFrame ? ZSTD_e_end : ZSTD_e_flush));
    underlying->setptr(underlying->getPtr() + out.pos);
    if (left == 0) break;
    // The library returns a lower bound on the bytes still held: 5 left asks for 5 bytes of room,
    // 500 left for only 32, and the loop goes round again.
    need = left < size_t(kMaxFlushRoom) ? int(left) : kMaxFlushRoom;
  }
  if (endFrame) resetContext();
  return true;
}

void ZstdOutStream::setCompressionLevel(int newLevel) {
  if (newLevel == level) return;
  level = newLevel;
  endFrameForNewSettings();
}

void ZstdOutStream::setParameter(Param p, int value) {
  int& slot = params.at(size_t(p));
  if (value == slot) return;
  // Checked first: a refused value must not leave the stream without
  // parameters it can apply.
  ZSTD_bounds b = ZSTD_cParam_getBounds(kParams[size_t(p)]);
  // 0 skips the range check because it stands for the level's own choice, even where the library's
  // lower bound is above it.
  if (value != 0 && (ZSTD_isError(b.error) || value < b.lowerBound || value > b.upperBound))
    throw plat::Exception(0, "ZstdOutStream: parameter %d out of range: %d", int(p), value);
  slot = value;
  endFrameForNewSettings();
}

void ZstdOutStream::endFrameForNewSettings() {
  // Nothing written yet (a stream that may have no underlying one still):
  // the context takes the settings at once; otherwise when the frame ends.
  if (pending || ptr != buffer.data())
    flushCompressed(true);
  else
    resetContext();
}

void ZstdOutStream::reset() {
  offset = addPos(offset, int(ptr - buffer.data()));
  ptr = buffer.data();
  resetContext();
}

void ZstdOutStream::flush() {
  flushCompressed(false);
  // A null underlying stream never gets this far: compressBuffer has thrown by then.
  underlying->flush();
}

int ZstdOutStream::overrun(int itemSize, int nItems) {
  if (itemSize > buffer.length())
    throw plat::Exception("ZstdOutStream overrun: max itemSize exceeded");
  compressBuffer();
  // The buffer is empty now, so at least one item fits: with 16384 bytes and 4-byte items, a
  // request for 5000 gets 4096.
  int fit = int(end - ptr) / itemSize;
  return fit < nItems ? fit : nItems;
}

int ZstdOutStream::maxCompressionLevel() {
  return ZSTD_cParam_getBounds(ZSTD_c_compressionLevel).upperBound;
}

int ZstdOutStream::minCompressionLevel() {
  return ZSTD_cParam_getBounds(ZSTD_c_compressionLevel).lowerBound;
}

}  // namespace rdr
