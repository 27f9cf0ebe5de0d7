#include "libs/hosted/HostedInStream.h"

namespace hosted {

HostedInStream::HostedInStream() : error_(HostedException::kNoError, nullptr, nullptr) {}

void HostedInStream::setUnderlying(rdr::InStream* underlying) {
  pushDown();
  underlying_ = underlying;
  if (underlying_) {
    setRewindable(underlying_->isRewindable());
    // Nothing before this point can be read again: a rewind comes back here.
    underlying_->setCheckpoint();
    checkpointConsumed_ = consumed_;
  }
  takeWindow();
}

void HostedInStream::setError(const HostedException& error) {
  pushDown();
  error_ = error;
  hasError_ = true;
  takeWindow();
}

int HostedInStream::pos() {
  return int(consumed_ + uint32_t(ptr - windowStart_));
}

void HostedInStream::setCheckpoint() {
  pushDown();
  if (underlying_) underlying_->setCheckpoint();
  checkpointConsumed_ = consumed_;
  InStream::setCheckpoint();
}

void HostedInStream::rewind() {
  if (underlying_) {
    underlying_->rewind();
    consumed_ = checkpointConsumed_;
    takeWindow();
  }
  // Without a transport the window stays empty where it is.
}

bool HostedInStream::atEnd() {
  if (!underlying_ || hasError_) return false;
  pushDown();
  return underlying_->atEnd();
}

bool HostedInStream::overrun(int itemSize) {
  if (hasError_) throw HostedException(error_);
  if (!underlying_) return false;
  pushDown();
  bool ok = underlying_->nUnread() >= itemSize || underlying_->check(false, itemSize);
  // A failed check may have rewound the transport's stream; ours follows in
  // rewind, called by check next.
  takeWindow();
  return ok;
}

void HostedInStream::pushDown() {
  if (!underlying_ || ptr == windowStart_) return;
  consumed_ += uint32_t(ptr - windowStart_);
  underlying_->setptr(ptr);
  windowStart_ = ptr;
}

void HostedInStream::takeWindow() {
  if (underlying_ && !hasError_) {
    ptr = windowStart_ = underlying_->getPtr();
    end = underlying_->getEnd();
  } else {
    // An empty window where the position stands.
    end = windowStart_ = ptr;
  }
}

}  // namespace hosted
