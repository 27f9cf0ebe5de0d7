#include "tools/refviewer/FtFlood.h"

#include <unistd.h>

#include <vector>

#include "tools/refviewer/FtWire.h"

namespace refviewer {

namespace {

// Entries with the longest names a peer takes, as many as one message holds.
std::string fullListingMessage(uint32_t share) {
  std::vector<FtEntry> entries;
  size_t size = 12;
  for (int i = 0;; i++) {
    FtEntry e;
    std::string n = std::to_string(i);
    e.name = std::string(ftmsg::kMaxString - n.size(), 'f') + n;
    e.size = 1;
    size_t len = ftwire::entry(e).size();
    if (size + len > 16384) break;
    size += len;
    entries.push_back(std::move(e));
  }
  return ftwire::shareData(share, entries);
}

}  // namespace

void floodListing(const FtFloodOptions& options, uint32_t share,
                  const std::function<void(const std::string& payload)>& send, FILE* out) {
  const std::string message = fullListingMessage(share);
  uint64_t sent = 0;
  bool stopped = false;
  while (sent < options.count) {
    if (sent % 100 == 0 && !options.stopFile.empty() &&
        access(options.stopFile.c_str(), F_OK) == 0) {
      stopped = true;
      break;
    }
    send(message);
    if (++sent % 10000 == 0) {
      fprintf(out, "Flooded %llu\n", (unsigned long long)sent);
      fflush(out);
    }
  }
  fprintf(out, "Flood ended %llu%s\n", (unsigned long long)sent, stopped ? " stopped" : "");
  fflush(out);
}

}  // namespace refviewer
