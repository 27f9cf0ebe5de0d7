// Writes the bytes given to it as lower-case hexadecimal text (two digits
// per byte, high nibble first) into a target stream.
#pragma once

#include "kqcore/base/rdr/BufferedOutStream.h"

namespace rdr {

class HexOutStream : public BufferedOutStream {
 public:
  // bufferSize negative: 16384.
  explicit HexOutStream(OutStream* target, int bufferSize = -1);

  void flush() override;
  OutStream* bottomStream() override { return target->bottomStream(); }
  int spaceAvailable() override { return target->spaceAvailable() / 2; }
  bool shutdownWrite() override { return target->shutdownWrite(); }

 protected:
  int writeData(const uint8_t* data, int length, bool wait) override;

 private:
  OutStream* target;
};

}  // namespace rdr
