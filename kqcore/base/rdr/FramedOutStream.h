// Writes framed messages into an underlying stream; a subclass writes the
// frame headers. While a frame is open, payload bytes go straight into the
// underlying window after the space reserved for the header; the header is
// filled in when the frame ends.
//
// Usage: startMsg; write with the ordinary writers; endMsg(true) to send now,
// or endMsg(false) to let several messages share one flush.
#pragma once

#include "kqcore/base/rdr/OutStream.h"

namespace rdr {

class FramedOutStream : public OutStream {
 public:
  FramedOutStream(OutStream* underlying, int maxFrameSize, int headerSize);

  int length() override;
  // Ends the current frame, flushes the underlying stream and, in a message,
  // opens a new frame.
  void flush() override;
  OutStream* bottomStream() override { return underlying->bottomStream(); }
  int spaceAvailable() override;
  bool shutdownWrite() override { return underlying->shutdownWrite(); }
  // Reaches the stream below, which is where writes fail.
  void setThrowErrors(bool throwErrors) override;
  int overrun(int itemSize, int nItems) override;

  // Clears the message and frame state and attaches `out`.
  void setUnderlying(OutStream* out);
  OutStream* getUnderlying() const noexcept { return underlying; }
  void startMsg();
  void endFrame(bool last);
  void endMsg(bool flush);
  bool inMessage() const noexcept { return inMsg; }

 protected:
  // Writes exactly headerSize bytes through this stream's window.
  virtual void writeFrameHeader(int length, bool last, bool first) = 0;

  int maxFrameSize;
  int hdrSize;
  OutStream* underlying;

 private:
  void openFrame(int room);

  bool inMsg = false;
  bool inFrame = false;
  bool firstFrame = false;
  int written = 0;
};

}  // namespace rdr
