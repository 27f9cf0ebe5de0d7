// The input stream of a brokered connection: one object for the life of the
// connection that reads straight from the window of whichever transport is
// underneath, keeping its position and checkpoint when the transport
// changes. It can hold an error that every later read throws.
#pragma once

#include <cstdint>

#include "kqcore/base/rdr/InStream.h"
#include "libs/hosted/HostedException.h"

namespace hosted {

class HostedInStream : public rdr::InStream {
 public:
  HostedInStream();

  // Reads go on from `underlying`'s current window (null: no transport, an
  // empty window). The bytes read so far keep counting.
  void setUnderlying(rdr::InStream* underlying);
  rdr::InStream* underlying() const noexcept { return underlying_; }

  // Every read from now on throws a copy of `error`; the window is emptied.
  void setError(const HostedException& error);
  bool hasError() const noexcept { return hasError_; }

  int pos() override;
  void setCheckpoint() override;
  void rewind() override;
  bool atEnd() override;

 protected:
  bool overrun(int itemSize) override;

 private:
  // Moves the read position down into the transport's stream.
  void pushDown();
  void takeWindow();

  rdr::InStream* underlying_ = nullptr;
  // Where the current window began, and the bytes consumed before it.
  const uint8_t* windowStart_ = nullptr;
  uint32_t consumed_ = 0;
  uint32_t checkpointConsumed_ = 0;
  bool hasError_ = false;
  HostedException error_;
};

}  // namespace hosted
