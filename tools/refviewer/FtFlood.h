// A test of the server's limits: answering a listing request with far more
// listing messages than any share needs, until a count or until a file
// appears. Prints "Flooded <n>" every 10000 messages and at the end
// "Flood ended <n> stopped" (the file appeared) or "Flood ended <n>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace refviewer {

struct FtFloodOptions {
  // Listing messages to send; 0: none.
  uint64_t count = 0;
  // Set: the flood stops once this file exists.
  std::string stopFile;
};

void floodListing(const FtFloodOptions& options, uint32_t share,
                  const std::function<void(const std::string& payload)>& send, FILE* out);

}  // namespace refviewer
