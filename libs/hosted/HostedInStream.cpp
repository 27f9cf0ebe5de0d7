#include "libs/hosted/HostedInStream.h"

namespace hosted {

HostedInStream::HostedInStream() : error_(HostedException::kNoError, nullptr, nullptr) {}

void HostedInStream::setUnderlying(rdr::InStream* underlying) {
  underlying_ = underlying;
}

void HostedInStream::setError(const HostedException& error) {
  error_ = error;
  hasError_ = true;
}

int HostedInStream::pos() {
  return int(consumed_);
}

void HostedInStream::setCheckpoint() {}

void HostedInStream::rewind() {}

bool HostedInStream::atEnd() {
  return underlying_ ? underlying_->atEnd() : false;
}

bool HostedInStream::overrun(int /*itemSize*/) {
  if (hasError_) throw HostedException(error_);
  return false;
}

void HostedInStream::pushDown() {}

void HostedInStream::takeWindow() {}

}  // namespace hosted
