// The two ends of a bulk transfer over any io::Io: a sink that takes
// everything delivered, and a source that writes while there is room.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/SctpOutStream.h"

namespace bulk {

// Reads everything the transport delivers.
class Sink : public io::IoHandler {
 public:
  void ioReadable(io::Io* io) override {
    for (;;) {
      int n = 1 << 20;
      if (!io->in->tryReadItems(1, &n, false)) break;
      received += n;
      io->in->setCheckpoint();
    }
  }
  int64_t received = 0;
};

// Writes while there is room, up to `target` bytes in all.
class Source : public io::IoHandler {
 public:
  void ioReadable(io::Io*) override {}
  void ioWritable(io::Io* io) override { fill(io); }
  void fill(io::Io* io) {
    static const std::vector<uint8_t> block(65536, 0x5a);
    // As a sender that follows the writable notices: at most 1 MiB waiting.
    while (written < target && io->out->bytesBuffered() < int(io::SctpOutStream::kWritableLimit)) {
      int room = io->out->spaceAvailable();
      if (room <= 0) break;
      int n = int(std::min<int64_t>({room, int64_t(block.size()), target - written}));
      io->out->writeBytes(block.data(), n);
      io->out->flush();
      written += n;
    }
  }
  int64_t written = 0, target = 0;
};

}  // namespace bulk
