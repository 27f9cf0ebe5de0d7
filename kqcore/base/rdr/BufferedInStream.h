// Input stream with an owned buffer that subclasses fill through readData.
// The window always lies inside the buffer; overrun keeps the bytes from the
// checkpoint on and moves them to the buffer start only when it needs room.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rdr {

class BufferedInStream : public InStream, plat::NonCopyable {
 public:
  static constexpr int kDefaultBufferSize = 16800;

  // Negative: 16800.
  explicit BufferedInStream(int bufferSize = -1);
  // Takes the window, checkpoint, offset, buffer and flags; `other` is left
  // empty.
  BufferedInStream(BufferedInStream&& other) noexcept;
  // The buffer is zero-filled first when its wipe flag is set.
  ~BufferedInStream() override = default;

  int pos() override { return addPos(offset, int(ptr - buffer.data())); }

  // The unread bytes of the window as a U32 length and the bytes (state of a
  // connection that moves to another process).
  void writeUnread(OutStream& out);
  // The reverse: appends them to the window. Throws "Too much data for
  // InStream buffer" when they do not fit behind it.
  void readUnread(InStream& in);

  // Hex-dumps every chunk read from the source to standard error.
  void setTrace(bool on) noexcept { trace = on; }
  // Zero-fill the buffer before it is freed (streams that carry secrets).
  void setWipe(bool on) noexcept { buffer.setWipe(on); }
  int getBufferSize() const noexcept { return buffer.length(); }

 protected:
  bool overrun(int itemSize) override;
  // Reads up to `length` bytes from the source into `buf`; 0 when none can
  // come without blocking. The end of the data throws EndOfStream.
  virtual int readData(uint8_t* buf, int length) = 0;

  int offset = 0;
  plat::MBuf<unsigned char> buffer;
  bool trace = false;
};

// A buffered stream whose source can be read blocking (waiting at most
// timeoutMs; -1 without limit) or non-blocking.
class BufferedNonBlockableInStream : public BufferedInStream {
 public:
  explicit BufferedNonBlockableInStream(int bufferSize = -1) : BufferedInStream(bufferSize) {}
  BufferedNonBlockableInStream(BufferedNonBlockableInStream&& other) noexcept;

  // Also sets the checkpoint; turning it on makes the stream rewindable.
  virtual void setNonBlocking(bool on);
  bool isNonBlocking() const noexcept { return nonBlocking; }
  void setTimeoutMs(int ms) noexcept { timeoutMs = ms; }
  int getTimeoutMs() const noexcept { return timeoutMs; }

 protected:
  int timeoutMs = -1;
  bool nonBlocking = false;
};

}  // namespace rdr
