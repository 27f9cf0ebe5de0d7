// The stream exceptions. All derive directly from plat::Exception and are
// thrown by value.
#pragma once

#include "kqcore/base/plat/Exception.h"

namespace rdr {

// No more data will ever arrive.
class EndOfStream : public plat::Exception {
 public:
  explicit EndOfStream(const char* text = "End of stream");
};

// The data a reader needs has not arrived yet; the stream has been put back
// to its checkpoint. Type text is empty.
class BlockException : public plat::Exception {
 public:
  BlockException();
};

// A bounded output stream has no room.
class OutStreamFull : public plat::Exception {
 public:
  explicit OutStreamFull(const char* text = "OutStream full");
};

// A length prefix or a line exceeds the caller's maximum.
class StringTooLongException : public plat::Exception {
 public:
  StringTooLongException();
};

// Misuse of an in-memory pipe.
class PipeException : public plat::Exception {
 public:
  explicit PipeException(const char* text);
};

// Misuse of framing, or data left in a framed message.
class FrameException : public plat::Exception {
 public:
  explicit FrameException(const char* text);
};

// A reader went past the end of a framed message.
class EndOfMsg : public plat::Exception {
 public:
  EndOfMsg();
};

}  // namespace rdr
