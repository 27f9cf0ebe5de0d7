// Drives a reader written as a state machine over a rewindable stream. Each
// state reads one unit as if all its data were there; when it is not, the
// read throws BlockException, the stream is back at the unit's first byte,
// and the same state runs again from its start once more data has arrived.
//
// A state must commit no effect before it has read everything its unit
// needs, and a unit must fit in the stream's buffer (larger items are read
// with ByteReader, whose state returns false while incomplete).
#pragma once

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"

namespace rdr {

template <class T>
class StateMachine {
 public:
  using StateFn = bool (T::*)();

  // Runs the current state once. True when it completed (the checkpoint then
  // moves past its unit); false when it lacks data or asked to wait. Other
  // exceptions pass to the caller.
  bool step(T* reader, InStream* stream) {
    PLAT_ASSERT(stateFn);
    bool done;
    try {
      done = (reader->*stateFn)();
    } catch (BlockException&) {
      return false;
    }
    if (!done) return false;
    stream->setCheckpoint();
    return true;
  }

  // The current state; null when stopped. The reader assigns it directly,
  // also from inside a state (effective at the next step).
  StateFn stateFn = nullptr;
};

}  // namespace rdr
