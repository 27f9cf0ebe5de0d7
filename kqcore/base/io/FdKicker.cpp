#include "kqcore/base/io/FdKicker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kqcore/base/io/FdManager.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Kicker.h"

namespace io {

namespace {

constexpr int kBufferSize = 16800;
constexpr int kDrainChunk = 4096;

// Buffered, non-blocking, rewindable reader over the pipe's read end.
class PipeInStream : public rdr::InStream {
 public:
  PipeInStream(int fd, int bufferSize) : fd_(fd), buf_(new uint8_t[bufferSize]), size_(bufferSize) {
    ptr = end = checkpointPtr = buf_.get();
  }

  // Wraps instead of overflowing on a pipe that lives for billions of bytes.
  int pos() override { return static_cast<int>(offset_ + static_cast<uint32_t>(ptr - buf_.get())); }

 protected:
  bool overrun(int itemSize) override {
    uint8_t* base = buf_.get();
    // Bytes before the checkpoint are no longer needed.
    if (checkpointPtr > base) {
      ptrdiff_t shift = checkpointPtr - base;
      memmove(base, checkpointPtr, static_cast<size_t>(end - checkpointPtr));
      offset_ += static_cast<uint32_t>(shift);
      ptr -= shift;
      end -= shift;
      checkpointPtr = base;
    }
    int want = itemSize < size_ - static_cast<int>(ptr - base)
                   ? itemSize
                   : size_ - static_cast<int>(ptr - base);
    while (end - ptr < want) {
      uint8_t* writeAt = base + (end - base);
      ssize_t n = ::read(fd_, writeAt, static_cast<size_t>(size_ - (end - base)));
      if (n > 0) {
        end += n;
        continue;
      }
      if (n == 0) throw rdr::EndOfStream("End of IO stream");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      throw plat::SystemException("read", errno);
    }
    return true;
  }

 private:
  int fd_;
  std::unique_ptr<uint8_t[]> buf_;
  int size_;
  uint32_t offset_ = 0;  // stream position of buf_[0]
};

// The pipe under a plat::Kicker: drains, then tells the Kicker once.
class KickerPipe : public plat::KickerPipeCallback, public FdKickerCallback {
 public:
  explicit KickerPipe(plat::Kicker* owner) : owner_(owner), kicker_(this) {}
  void kick() override { kicker_.kick(0); }
  void kicked(FdKicker* kicker, rdr::InStream&) override {
    kicker->drain();
    owner_->pipeKicked();
  }

 private:
  plat::Kicker* owner_;
  FdKicker kicker_;
};

plat::KickerPipeCallback* makeKickerPipe(plat::Kicker* owner) {
  return new KickerPipe(owner);
}

}  // namespace

void installKickerPipeFactory() noexcept {
  plat::setKickerPipeFactory(&makeKickerPipe);
}

FdKicker::FdKicker(FdKickerCallback* callback)
    : FdHandler(-1, true), callback_(callback), manager_(FdManager::current()) {
  PLAT_ASSERT(manager_);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw plat::SystemException("pipe2", errno);
  fd = fds[0];
  writeFd_ = fds[1];
  try {
    in_ = std::make_unique<PipeInStream>(fd, kBufferSize);
    manager_->registerHandler(this, true);
    manager_->setInterest(this, true, false, false, false, false);
  } catch (...) {
    manager_->registerHandler(this, false);
    closeAll();
    throw;
  }
}

FdKicker::~FdKicker() {
  if (manager_) {
    // Must not fail: a throw here ends the process (destructors are noexcept).
    manager_->setInterest(this, false, false, false, false, false);
    manager_->registerHandler(this, false);
  }
  closeAll();
}

void FdKicker::closeAll() noexcept {
  in_.reset();
  if (writeFd_ >= 0 && ownsWriteFd_) ::close(writeFd_);
  writeFd_ = -1;
  if (fd >= 0 && ownsFd) ::close(fd);
  fd = -1;
}

void FdKicker::kick(int value) {
  uint8_t byte = static_cast<uint8_t>(value & 0xff);
  ssize_t n = ::write(writeFd_, &byte, 1);
  (void)n;
}

void FdKicker::drain() {
  for (;;) {
    if (in_->nUnread() == 0 && !in_->check(false, 1)) return;
    int n = in_->nUnread();
    in_->skip(n < kDrainChunk ? n : kDrainChunk);
    in_->setCheckpoint();
  }
}

bool FdKicker::hasPending() {
  if (in_->nUnread() > 0) return true;
  if (!in_->check(false, 1)) return false;
  // The byte now sits in our buffer, so the pipe no longer wakes the loop:
  // queue the call ourselves unless we are inside it.
  if (!inCallback_ && manager_) manager_->markReadable(this);
  return true;
}

void FdKicker::readable() {
  // A call queued by hasPending may find the bytes drained meanwhile.
  if (in_->nUnread() == 0 && !in_->check(false, 1)) return;
  inCallback_ = true;
  try {
    callback_->kicked(this, *in_);
  } catch (rdr::BlockException&) {
  } catch (...) {
    inCallback_ = false;
    throw;
  }
  inCallback_ = false;
  in_->setCheckpoint();
}

void FdKicker::fdManagerDestroyed() {
  manager_ = nullptr;
}

}  // namespace io
