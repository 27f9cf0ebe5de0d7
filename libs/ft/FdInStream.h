// Reads an owned file descriptor; its end is the end of the transfer input.
#pragma once

#include "kqcore/base/rdr/BufferedInStream.h"

namespace ft {

class FdInStream : public rdr::BufferedInStream {
 public:
  explicit FdInStream(int fd);
  ~FdInStream() override;

 protected:
  int readData(uint8_t* buf, int length) override;

 private:
  int fd;
};

}  // namespace ft
