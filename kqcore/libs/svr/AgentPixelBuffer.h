// The framebuffer of the desktop agent link: pixels in the agent's shared
// memory (mapped read-only: the server never writes there), or in zeroed
// memory of its own before the agent has provided any. Palette formats get
// a colour map of their own, set by the agent.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedMem.h"
#include "kqcore/base/rfb/ColourMap.h"
#include "kqcore/base/rfb/PixelBuffer.h"

namespace svr {

class AgentPixelBuffer : public rfb::FullFramePixelBuffer {
 public:
  // Largest framebuffer, in bytes: every size is computed in 64 bits and
  // must stay below this.
  static constexpr int64_t kMaxBytes = int64_t(1) << 31;

  // Takes `shm` (cleared), also when construction fails. Stride in pixels,
  // 0 = the width. Throws what checkGeometry throws, and
  // plat::AssertionFail "shm->getSize() >= nBytes" for too small a memory.
  AgentPixelBuffer(const rfb::PixelFormat& pf, const rfb::Rect& rect, uint32_t stride,
                   std::unique_ptr<plat::SharedMem>& shm);
  ~AgentPixelBuffer() override;

  // What an agent may describe: a valid format, a rectangle inside the
  // 16-bit range with no negative extent, a stride (0 = width) of at least
  // the width, and fewer than kMaxBytes bytes. Throws plat::Exception
  // naming the fault; returns the byte size.
  static int64_t checkGeometry(const rfb::PixelFormat& pf, const rfb::Rect& rect, uint32_t stride);

  // Hands the shared memory out (the agent reuses it with a new geometry);
  // this buffer must be destroyed right afterwards.
  std::unique_ptr<plat::SharedMem> takeSharedMem() { return std::move(shm_); }
  bool hasSharedMem() const { return shm_ != nullptr; }
  uint32_t sharedMemSize() const { return shm_ ? shm_->size() : 0; }
  bool sharedMemReadOnly() const { return shm_ && shm_->readOnly(); }
  // The pixels are this buffer's own (safe to draw into).
  bool isPrivate() const { return !shm_; }

  rfb::ManagedColourMap& colourMap() { return cmap_; }

 private:
  rfb::ManagedColourMap cmap_;
  std::unique_ptr<plat::SharedMem> shm_;
  plat::MBuf<unsigned char> own_;
};

}  // namespace svr
