// Reads framed messages from an underlying stream: a message is a run of
// frames whose headers a subclass decodes. The window is the underlying
// window clipped to the current frame, so payload bytes are read in place;
// the reader sees only the concatenated payloads.
#pragma once

#include "kqcore/base/rdr/InStream.h"

namespace rdr {

class FramedInStream : public InStream {
 public:
  explicit FramedInStream(InStream* underlying);

  int pos() override;
  void setCheckpoint() override;
  void rewind() override;
  // True when the last frame of the message is used up (waits for frame
  // headers; BlockException rewinds and passes on).
  bool atEnd() override;

  // Leaves any message and attaches `in` (may be null).
  void setUnderlying(InStream* in);
  InStream* getUnderlying() const noexcept { return underlying; }
  // Enters the next message; false when wait is false and its first header
  // has not arrived. True also when already in a message.
  bool startMsg(bool wait);
  // Leaves a message that has been read to its end; FrameException when
  // data is left (the stream then stays in the message).
  void endMsg();
  // Discards the rest of the message; endMsg must follow.
  void skipMsg();
  bool inMessage() const noexcept { return inMsg_; }
  // Whether the rest of the current frame is in the window, reading what the
  // underlying stream has without waiting. Also true when the underlying
  // buffer fills first: a frame larger than it can only be read in parts.
  bool frameArrived();

 protected:
  bool overrun(int itemSize) override;
  // Reads one header from the underlying stream.
  virtual void readFrameHeader(int* length, bool* last, bool first) = 0;

  InStream* underlying;

 private:
  void sync();
  void deriveWindow();
  void saveCheckpoint();
  bool nextFrame(bool wait);
  bool underlyingHas(int n);

  bool inMsg_ = false;
  bool lastFrame = false;
  bool savedLastFrame = false;
  int frameRemaining = 0;
  int savedFrameRemaining = 0;
  int msgPos = 0;
  int savedMsgPos = 0;
};

}  // namespace rdr
