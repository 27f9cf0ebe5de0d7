/*
 * Moves bytes from a writer to a reader through a ring of buffers. Indices count from the head
 * buffer, which holds the checkpoint, and 0 <= readIdx <= writeIdx; records after writeIdx are
 * spares. Writing past a buffer steps writeIdx forward, reading past one steps readIdx, and a
 * checkpoint sends the buffers before the read buffer to the tail for reuse. The reader's end
 * pointer may lag behind the writer until flush or a read overrun refreshes it. The whole state
 * can be written out and restored into a stream with the same buffer size.
 */
#include "kqcore/base/rdr/MemIoStream.h"

#include <cstring>

namespace rdr {

namespace {

constexpr int kMaxRingRecords = 1073741823;

// The largest maxBufs a stream can have for a buffer size: buffers beyond it
// would hold more than a 32-bit stream position can count.
int64_t maxBufsLimit(int bufferSize) {
  // Covers the highest result of setByteLimit: for buffers of 2048 both are 1048575 + 2 = 1048577.
  return bufferSize > 0 ? int64_t(2147483647) / bufferSize + 2 : 1;
}

}  // namespace

void MemIoStream::Ring::pushBack(Buffer b) {
  if (count == int(slots.size())) {
    PLAT_ASSERT(count < kMaxRingRecords);
    std::vector<Buffer> grown(slots.size() * 2);
    // Unrolls the ring so that the head lands in slot 0; doubling keeps the size a power of two,
    // which mask needs.
    for (int i = 0; i < count; i++) grown[size_t(i)] = (*this)[i];
    slots.swap(grown);
    head = 0;
  }
  slots[size_t((head + count) & mask())] = b;
  count++;
}

void MemIoStream::Ring::rotate() noexcept {
  slots[size_t((head + count) & mask())] = slots[size_t(head)];
  head = (head + 1) & mask();
}

void MemIoStream::Ring::clear() noexcept {
  head = 0;
  count = 0;
}

MemIoStream::MemIoStream(Callback* cb, int byteLimit, int bufSize)
    : callback(cb), bufferSize(bufSize < 0 ? kDefaultBufferSize : bufSize) {
  setByteLimit(byteLimit);
  uint8_t* b = newBuffer();
  bufs.pushBack({b, b + bufferSize});
  InStream::ptr = InStream::end = checkpointPtr = b;
  OutStream::ptr = b;
  OutStream::end = b + bufferSize;
}

MemIoStream::~MemIoStream() {
  freeBuffers();
}

uint8_t* MemIoStream::newBuffer() {
  return new uint8_t[size_t(bufferSize > 0 ? bufferSize : 1)];
}

void MemIoStream::freeBuffers() noexcept {
  for (int i = 0; i < bufs.size(); i++) delete[] bufs[i].start;
  bufs.clear();
}

void MemIoStream::setByteLimit(int byteLimit) {
  if (bufferSize == 0) return;
  // Rounds up and adds one: with buffers of 2048, a limit of 4096 gives 3 and 4097 gives 4.
  if (byteLimit >= 0)
    maxBufs = int((int64_t(byteLimit) + bufferSize - 1) / bufferSize + 1);
  else
    maxBufs = 2147483647 / bufferSize;
}

void MemIoStream::setError(const plat::Exception& e) {
  // Copying by the base type would slice off the error number.
  if (auto* se = dynamic_cast<const plat::SystemException*>(&e))
    error.reset(new plat::SystemException(*se));
  else
    error.reset(new plat::Exception(e));
}

void MemIoStream::throwError() {
  // Throws a copy, so the stored error stays and meets later reads too, until it is cleared.
  if (auto* se = dynamic_cast<plat::SystemException*>(error.get()))
    throw plat::SystemException(*se);
  throw plat::Exception(*error);
}

// Where the reader's data ends in buffer idx.
const uint8_t* MemIoStream::readEndOf(int idx) {
  return idx == writeIdx ? OutStream::ptr : bufs[idx].end;
}

// Bytes from the checkpoint (in the head buffer) to p in buffer idx.
int MemIoStream::bytesUpTo(int idx, const uint8_t* p) {
  if (idx == 0) return int(p - checkpointPtr);
  // With the checkpoint at 2 of 6 bytes in the head and p 4 bytes into the next buffer, this gives
  // 4 + 4 = 8. Space left unused behind an end is not counted.
  int64_t n = bufs[0].end - checkpointPtr;
  for (int i = 1; i < idx; i++) n += bufs[i].end - bufs[i].start;
  n += p - bufs[idx].start;
  return int(n);
}

int MemIoStream::pos() {
  return addPos(checkpointPos, bytesUpTo(readIdx, InStream::ptr));
}

int MemIoStream::length() {
  return addPos(checkpointPos, bytesUpTo(writeIdx, OutStream::ptr));
}

bool MemIoStream::isFull() const noexcept {
  return writeIdx >= maxBufs - 1 && OutStream::ptr >= OutStream::end;
}

bool MemIoStream::wantsReadable() {
  return unread() > 0 || writeClosed || error;
}

void MemIoStream::setCheckpoint() {
  // Must come first: releasing buffers asserts that the checkpoint stands at the read pointer.
  InStream::setCheckpoint();
  releaseReadBuffers();
}

// The buffers before the read buffer become spares for the writer.
void MemIoStream::releaseReadBuffers() {
  PLAT_ASSERT(InStream::ptr == checkpointPtr);
  if (readIdx == 0) return;
  // Has to be asked before the indices shift, since only the change from full to not full is
  // reported.
  bool wasFull = isFull();
  for (int i = 0; i < readIdx; i++) {
    // The end may have been pulled in to mark where the data stopped; a spare offers its whole
    // size again.
    bufs[0].end = bufs[0].start + bufferSize;
    bufs.rotate();
  }
  writeIdx -= readIdx;
  readIdx = 0;
  if (wasFull && callback) callback->writable(this);
}

void MemIoStream::rewind() {
  InStream::rewind();
  readIdx = 0;
  InStream::end = writeIdx > 0 ? bufs[0].end : OutStream::ptr;
}

bool MemIoStream::overrun(int) {
  InStream::end = readEndOf(readIdx);
  while (InStream::ptr == InStream::end && readIdx != writeIdx) {
    bool fromHead = readIdx == 0;
    readIdx++;
    if (fromHead && InStream::ptr == checkpointPtr) {
      // Everything read so far is checkpointed: recycle the head at once.
      releaseReadBuffers();
      // The checkpoint moves from the end of the old head to the start of the next buffer, which
      // is the same stream position.
      checkpointPtr = bufs[0].start;
    }
    InStream::ptr = bufs[readIdx].start;
    InStream::end = readEndOf(readIdx);
  }
  // True promises at least one byte, not itemSize. An error or the close shows only once the
  // buffered data is used up, and false means that more may come.
  if (InStream::ptr != InStream::end) return true;
  if (error) throwError();
  if (writeClosed) throw EndOfStream("End of in-memory IO stream");
  return false;
}

int MemIoStream::overrun(int itemSize, int nItems) {
  if (writeClosed) throw PipeException("Stream closed for writing");
  if (writeIdx >= maxBufs - 1) {
    // The consumer may read and release buffers at once.
    if (callback && wantsReadable()) callback->readable(this);
    // Checked again because the callback may have lowered writeIdx by setting a checkpoint.
    if (writeIdx >= maxBufs - 1) throw OutStreamFull("MemIoStream: maxBufs exceeded");
  }
  if (itemSize > bufferSize) throw plat::Exception("MemIoStream: item exceeds buffer size");
  // A reader in this buffer gets its final end here, before the writer's pointer leaves for the
  // next one.
  if (readIdx == writeIdx) InStream::end = OutStream::ptr;
  // An item is not split: with 6 of 8 bytes used, a 4-byte item goes to the next buffer and this
  // end stays at 6.
  bufs[writeIdx].end = OutStream::ptr;
  writeIdx++;
  if (writeIdx == bufs.size()) {
    uint8_t* b = newBuffer();
    bufs.pushBack({b, b + bufferSize});
  }
  Buffer& w = bufs[writeIdx];
  w.end = w.start + bufferSize;
  OutStream::ptr = w.start;
  OutStream::end = w.end;
  int fit = bufferSize / itemSize;
  return fit < nItems ? fit : nItems;
}

void MemIoStream::flush() {
  InStream::end = readEndOf(readIdx);
  if (!callback) return;
  if (wantsReadable()) callback->readable(this);
  if (spaceAvailable() != 0 && !writeClosed) callback->writable(this);
}

int MemIoStream::bytesBuffered() {
  return callback ? callback->bytesBuffered(this) : 0;
}

int MemIoStream::spaceAvailable() {
  // Three empty buffers of 2048 give 2 * 2048 + 2048 = 6144. The sum goes negative if the limit
  // was lowered below the buffers in use.
  int64_t space = int64_t(maxBufs - 1 - writeIdx) * bufferSize + (OutStream::end - OutStream::ptr);
  if (space < 0) return 0;
  return space > kUnlimited ? kUnlimited : int(space);
}

bool MemIoStream::shutdownWrite() {
  writeClosed = true;
  // Leaves no room, so the next write ends up in overrun and gets the PipeException.
  OutStream::end = OutStream::ptr;
  // The callback may read on to the end and let EndOfStream out; writeShutdown must still be
  // called.
  try {
    flush();
  } catch (EndOfStream&) {
  }
  return callback ? callback->writeShutdown(this) : true;
}

void MemIoStream::writeState(OutStream& out) {
  out.writeU32(uint32_t(maxBufs));
  out.writeU32(uint32_t(readIdx));
  out.writeU32(uint32_t(writeIdx));
  out.writeU8(writeClosed ? 1 : 0);
  out.writeU32(uint32_t(bufs.size()));
  for (int i = 0; i < bufs.size(); i++) {
    // Only the bytes that hold data: a buffer may end short of its size
    // when an item did not fit, and spares hold nothing.
    int len = 0;
    if (i < writeIdx)
      len = int(bufs[i].end - bufs[i].start);
    else if (i == writeIdx)
      len = int(OutStream::ptr - bufs[i].start);
    out.writeU32(uint32_t(len));
    out.writeBytes(bufs[i].start, len);
  }
  out.writeU32(uint32_t(InStream::ptr - bufs[readIdx].start));
  out.writeU32(uint32_t(InStream::end - bufs[readIdx].start));
  out.writeU32(uint32_t(checkpointPtr - bufs[0].start));
  out.writeU32(uint32_t(checkpointPos));
  out.writeU8(rewindable ? 1 : 0);
  out.writeU32(uint32_t(OutStream::ptr - bufs[writeIdx].start));
  out.writeU32(uint32_t(OutStream::end - bufs[writeIdx].start));
}

void MemIoStream::readState(InStream& in) {
  auto bad = [](const char* what) {
    throw plat::Exception(0, "MemIoStream: bad transferred state (%s)", what);
  };
  uint32_t newMaxBufs = in.readU32();
  uint32_t newReadIdx = in.readU32();
  uint32_t newWriteIdx = in.readU32();
  uint8_t closed = in.readU8();
  uint32_t count = in.readU32();
  int64_t limit = maxBufsLimit(bufferSize);
  if (newMaxBufs < 1 || newMaxBufs > limit) bad("buffer limit");
  if (closed > 1) bad("closed flag");
  if (count < 1 || count > limit || count >= uint32_t(kMaxRingRecords)) bad("buffer count");
  if (newWriteIdx >= count) bad("write buffer");
  if (newReadIdx > newWriteIdx) bad("read buffer");

  // Buffers are allocated one at a time as their data arrives, so a bad
  // count cannot make us allocate ahead of the input.
  std::vector<std::unique_ptr<uint8_t[]>> data;
  std::vector<int> lens;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t len = in.readU32();
    if (len > uint32_t(bufferSize)) bad("buffer length");
    if (i > newWriteIdx && len != 0) bad("spare buffer");
    data.emplace_back(new uint8_t[size_t(bufferSize > 0 ? bufferSize : 1)]);
    // readBytes may answer with a pointer into the input's own window, and then the bytes still
    // have to be copied.
    const uint8_t* src = in.readBytes(data.back().get(), int(len));
    if (len && src != data.back().get()) std::memcpy(data.back().get(), src, len);
    lens.push_back(int(len));
  }
  uint32_t readOff = in.readU32();
  uint32_t readEndOff = in.readU32();
  uint32_t cpOff = in.readU32();
  uint32_t cpPos = in.readU32();
  uint8_t rew = in.readU8();
  uint32_t writeOff = in.readU32();
  uint32_t writeEndOff = in.readU32();

  if (writeOff != uint32_t(lens[newWriteIdx])) bad("write pointer");
  if (writeEndOff < writeOff || writeEndOff > uint32_t(bufferSize)) bad("write end");
  if (readOff > readEndOff || readEndOff > uint32_t(lens[newReadIdx])) bad("read pointer");
  if (cpOff > uint32_t(lens[0]) || (newReadIdx == 0 && cpOff > readOff)) bad("checkpoint");
  if (rew > 1) bad("rewindable flag");
  // This becomes the position of the write pointer: cpPos 2, cpOff 2 and lengths 6 and 4 give 10.
  // Positions are ints, so it is checked in 64 bits.
  int64_t total = int64_t(cpPos) - cpOff;
  for (uint32_t i = 0; i <= newWriteIdx; i++) total += lens[i];
  if (cpPos > uint32_t(kUnlimited) || total > kUnlimited) bad("position");

  // All input has been read and checked by now, so a bad state throws before this stream has
  // changed.
  freeBuffers();
  for (uint32_t i = 0; i < count; i++) {
    uint8_t* b = data[i].release();
    bufs.pushBack({b, i < newWriteIdx ? b + lens[i] : b + bufferSize});
  }
  maxBufs = int(newMaxBufs);
  readIdx = int(newReadIdx);
  writeIdx = int(newWriteIdx);
  // A stored error and the callback are not part of the state and stay as they are.
  writeClosed = closed != 0;
  InStream::ptr = bufs[readIdx].start + readOff;
  InStream::end = bufs[readIdx].start + readEndOff;
  checkpointPtr = bufs[0].start + cpOff;
  checkpointPos = int(cpPos);
  rewindable = rew != 0;
  OutStream::ptr = bufs[writeIdx].start + writeOff;
  OutStream::end = bufs[writeIdx].start + writeEndOff;
}

}  // namespace rdr
