// The writer of 5.0: the 4.1 framing, and a flush between messages for the
// security phase, whose replies may span several messages.
#pragma once

#include "kqcore/libs/rfb/SMsgWriterV4.h"

namespace rfb {

class SMsgWriterV5 : public SMsgWriterV4 {
 public:
  using SMsgWriterV4::SMsgWriterV4;
  void flush() { os4.flush(); }
};

}  // namespace rfb
