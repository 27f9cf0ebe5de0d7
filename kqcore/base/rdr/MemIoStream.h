// A pipe in memory: a producer writes into it as an OutStream, a consumer
// reads the same bytes back as an InStream (with checkpoints and rewinds).
// Data lives in a ring of fixed-size buffers; the producer may fill at most
// maxBufs of them, so a slow consumer pushes back (OutStreamFull). The owner
// is told through the Callback when data can be read, when room has become
// free and when the write side is closed. Producer, consumer and callback run
// on one thread.
//
// skip, setptr, getPtr and getEnd exist on both sides: call them through an
// InStream& or OutStream&.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rdr/Serializable.h"

namespace rdr {

class MemIoStream : public InStream, public OutStream, public Serializable {
 public:
  static constexpr int kDefaultBufferSize = 2048;

  class Callback {
   public:
    // Data to read, the write side closed, or an error stored.
    virtual void readable(MemIoStream* stream) = 0;
    // Room has become available for writing.
    virtual void writable(MemIoStream* stream) = 0;
    // Bytes the owner holds beyond this stream.
    virtual int bytesBuffered(MemIoStream* stream) = 0;
    // The write side has been closed; the result is that of shutdownWrite.
    virtual bool writeShutdown(MemIoStream* stream) = 0;
    virtual ~Callback() = default;
  };

  // byteLimit -1: none; bufferSize negative: 2048.
  explicit MemIoStream(Callback* callback = nullptr, int byteLimit = -1, int bufferSize = -1);
  ~MemIoStream() override;

  void setCallback(Callback* cb) noexcept { callback = cb; }
  void setByteLimit(int byteLimit);
  int getMaxBufs() const noexcept { return maxBufs; }
  int getBufferSize() const noexcept { return bufferSize; }
  // The reader gets a copy of it after the buffered data (a
  // plat::SystemException keeps its error number).
  void setError(const plat::Exception& e);
  void clearError() noexcept { error.reset(); }
  bool hasError() const noexcept { return error != nullptr; }
  bool isWriteClosed() const noexcept { return writeClosed; }
  // Bytes written and not yet read.
  int unread() { return length() - pos(); }

  // Read side.
  int pos() override;
  void setCheckpoint() override;
  void rewind() override;

  // Write side.
  int length() override;
  void flush() override;
  int bytesBuffered() override;
  int spaceAvailable() override;
  bool shutdownWrite() override;
  int overrun(int itemSize, int nItems) override;

  // Fields in order (big-endian): maxBufs U32, readIdx U32, writeIdx U32,
  // writeClosed U8, buffer count U32, then per buffer its data length U32
  // and its bytes, then the offsets of the read pointer and read end (in
  // buffer readIdx), of the checkpoint (in the head buffer), the checkpoint
  // position U32, rewindable U8, the write pointer and write end offsets (in
  // buffer writeIdx). The buffer size is not transferred: both sides must
  // use the same one.
  void writeState(OutStream& out) override;
  void readState(InStream& in) override;

 protected:
  bool overrun(int itemSize) override;

 private:
  struct Buffer {
    uint8_t* start;
    uint8_t* end;
  };

  // Circular vector of buffer records; index 0 is the head.
  class Ring {
   public:
    Ring() : slots(4) {}
    int size() const noexcept { return count; }
    Buffer& operator[](int i) noexcept { return slots[size_t((head + i) & mask())]; }
    void pushBack(Buffer b);
    // The head record becomes the tail.
    void rotate() noexcept;
    void clear() noexcept;

   private:
    int mask() const noexcept { return int(slots.size()) - 1; }
    std::vector<Buffer> slots;
    int head = 0;
    int count = 0;
  };

  uint8_t* newBuffer();
  void freeBuffers() noexcept;
  const uint8_t* readEndOf(int idx);
  int bytesUpTo(int idx, const uint8_t* p);
  bool isFull() const noexcept;
  bool wantsReadable();
  void releaseReadBuffers();
  [[noreturn]] void throwError();

  Ring bufs;
  Callback* callback;
  std::unique_ptr<plat::Exception> error;
  int bufferSize;
  int maxBufs = 1;
  int readIdx = 0;
  int writeIdx = 0;
  bool writeClosed = false;
};

}  // namespace rdr
