// What the printing manager hears from a connection's print downloads.
#pragma once

#include <cstdint>

#include "libs/print/PrintShare.h"

namespace rfb {
class Connection;
}

namespace print {

class PrintDownloadCallback {
 public:
  virtual ~PrintDownloadCallback() = default;
  // False asks the download to stop.
  virtual bool progress(rfb::Connection* conn, uint64_t done, uint64_t total) = 0;
  // Every file of the share is in its temporary file; they go once this
  // returns.
  virtual void printersDownloaded(rfb::Connection* conn, uint32_t seq, PrintShare& share) = 0;
  virtual void shareWithdrawn(rfb::Connection* conn, uint32_t seq) = 0;
};

}  // namespace print
