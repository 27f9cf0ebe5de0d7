/*
 * Checks the geometry an agent describes, then sets the buffer up over shared memory or its own.
 * The constructor relies on checkGeometry() for every later narrowing to int.
 */
#include "kqcore/libs/svr/AgentPixelBuffer.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"

namespace svr {

namespace {

bool in16(int32_t v) {
  return v >= -32768 && v <= 32767;
}

}  // namespace

int64_t AgentPixelBuffer::checkGeometry(const rfb::PixelFormat& pf, const rfb::Rect& rect,
                                        uint32_t stride) {
  if (!pf.isValid()) throw plat::Exception("Invalid pixel format from agent");
  if (!in16(rect.tl.x) || !in16(rect.tl.y) || !in16(rect.br.x) || !in16(rect.br.y))
    throw plat::Exception("Rectangle from agent outside the 16-bit range");
  if (rect.br.x < rect.tl.x || rect.br.y < rect.tl.y)
    throw plat::Exception("Rectangle from agent has a negative size");
  int64_t width = rect.width();
  int64_t s = stride ? int64_t(stride) : width;
  if (s < width) throw plat::AssertionFail("stride >= rect.width()", PLAT_SRC_PATH, __LINE__);
  // 64-bit factors keep the product exact: 1920x1080 at 32 bits gives 1080 * 1920 * 4 = 8294400.
  int64_t bytes = int64_t(rect.height()) * s * (pf.bpp / 8);
  // The stride has its own limit because a height of 0 makes the byte count 0 for any stride,
  // which must still fit an int.
  if (bytes >= kMaxBytes || s > INT32_MAX / 4)
    throw plat::AssertionFail("shm->getSize() >= nBytes", PLAT_SRC_PATH, __LINE__);
  return bytes;
}

AgentPixelBuffer::AgentPixelBuffer(const rfb::PixelFormat& pf, const rfb::Rect& rect,
                                   uint32_t stride, std::unique_ptr<plat::SharedMem>& shm)
    : rfb::FullFramePixelBuffer(pf, rect, nullptr) {
  // Taken before the check, so that a throw releases the memory and leaves the caller's pointer
  // empty.
  std::unique_ptr<plat::SharedMem> mem = std::move(shm);
  int64_t nBytes = checkGeometry(pf, rect, stride);
  colourMap_ = &cmap_;
  // One entry per palette index: depth 8 gives 256, true colour none.
  cmap_.resize(pf.trueColour ? 0 : 1 << pf.depth);
  stride_ = stride ? int(stride) : rect.width();
  if (mem) {
    if (int64_t(mem->size()) < nBytes)
      throw plat::AssertionFail("shm->getSize() >= nBytes", PLAT_SRC_PATH, __LINE__);
    shm_ = std::move(mem);
    data_ = shm_->data();
  } else {
    own_ = plat::MBuf<unsigned char>(int(nBytes));
    data_ = own_.data();
  }
}

AgentPixelBuffer::~AgentPixelBuffer() {
  cmap_.resize(0);
}

}  // namespace svr
