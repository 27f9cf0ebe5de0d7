// Reads an item of known length from a non-blocking stream piece by piece,
// moving the stream's checkpoint after every piece, so that no byte is read
// twice. For items too large to re-read from a checkpoint: a state that uses
// one returns false (rather than letting BlockException rewind) while the
// item is incomplete.
#pragma once

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"

namespace rdr {

class ByteReader : plat::NonCopyable {
 public:
  ByteReader() = default;
  ~ByteReader() { reset(); }

  // Starts a read (buffer null: the reader allocates one), or continues the
  // one in progress, which must have the same length.
  void init(InStream* stream, int length, uint8_t* buffer = nullptr, bool mustCopy = false);
  // The whole item once complete (in the stream's window when it was all
  // there at the first call and copying is not required); data null while
  // incomplete.
  Bytes read(bool wait);
  // Consumes the item instead; true once all of it has been skipped.
  bool skip(bool wait);
  // A U32-length string of at most maxLength bytes; null while incomplete.
  // Invalid UTF-8 is repaired.
  plat::String readString(InStream* stream, unsigned maxLength, bool wait);
  void reset();

  bool idle() const noexcept { return length == 0; }
  int bytesDone() const noexcept { return done; }

 private:
  InStream* stream = nullptr;
  uint8_t* buffer = nullptr;
  int done = 0;
  int length = 0;
  bool ownBuffer = false;
  bool mustCopy = false;
};

}  // namespace rdr
