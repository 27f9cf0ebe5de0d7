// Reads one element list (the wire form in UiElement.h) from a stream that
// may run dry: each call goes on from the last checkpoint it set, keeping
// what it has read so far here. Every limit is enforced.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"
#include "libs/intText/UiElement.h"

namespace rdr {
class InStream;
}

namespace intText {

class ElementListReader {
 public:
  // Returns once the whole list has been read (then take it with
  // takeElements); when the stream runs dry it rewinds to its last
  // checkpoint and throws rdr::BlockException. Bad input throws
  // plat::ProtocolError ("too many elements", "invalid id", "duplicate id
  // '%s'", "unexpected interactive element code %d", "too many choices",
  // "invalid choice", "no choices") or rdr::StringTooLongException, leaving
  // the partial state in place: discard the reader (or reset it) then.
  void read(rdr::InStream& in);
  // The list read last; the reader is ready for the next one.
  ElementList takeElements();
  // Forgets a list read in part.
  void reset();
  // No list is under way.
  bool idle() const noexcept { return remaining_ == -1; }

 private:
  void readElement(rdr::InStream& in);
  void readItems(rdr::InStream& in);
  void finishElement(UiElement* element);
  void clearProgress();

  ElementList elements_;
  int remaining_ = -1;
  int code_ = 0;
  // Items still to read of the current choice or list; -1 before its count.
  int itemsLeft_ = -1;
  plat::StringSet seenIds_;
  // Progress in the current element.
  bool haveId_ = false;
  bool haveCondition_ = false;
  bool haveAuxiliary_ = false;
  bool haveLabel_ = false;
  plat::String id_;
  plat::String condition_;
  plat::String auxiliary_;
  plat::String label_;
  std::vector<plat::String> items_;
};

}  // namespace intText
