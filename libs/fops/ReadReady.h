// Takes what an input stream holds now, without waiting, up to the end of
// the message it is reading.
#pragma once

#include <cstddef>
#include <string>

namespace rdr {
class InStream;
}

namespace fops {

enum class ReadResult {
  End,   // the message (or stream) has ended
  More,  // nothing more has arrived yet
  Full,  // `limit` bytes were taken, the message goes on
};

// Appends the ready bytes to `out` (at most `limit` of them), moving the
// input's checkpoint after each run so that a later call goes on from there.
ReadResult readReady(rdr::InStream& in, std::string& out, size_t limit = size_t(-1));
// The same, dropping the bytes.
ReadResult skipReady(rdr::InStream& in);

}  // namespace fops
