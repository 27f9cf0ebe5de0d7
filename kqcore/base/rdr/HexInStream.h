// Reads text of hexadecimal digit pairs (either case, high nibble first) from
// another stream and delivers the decoded bytes. Any other character, blanks
// and line ends included, throws "Invalid hex digit".
#pragma once

#include "kqcore/base/rdr/BufferedInStream.h"

namespace rdr {

class HexInStream : public BufferedInStream {
 public:
  // bufferSize negative: 16800. Sets the underlying stream's checkpoint.
  explicit HexInStream(InStream* underlying, int bufferSize = -1);

 protected:
  int readData(uint8_t* buf, int length) override;

 private:
  InStream* underlying;
};

}  // namespace rdr
