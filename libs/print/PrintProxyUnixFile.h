// One file of a finished job, uploaded to the viewer; the file goes with
// the proxy.
#pragma once

#include "libs/ft/FileProxyUnixFile.h"

namespace print {

class PrintProxyUnixFile : public ft::FileProxyUnixFile {
 public:
  PrintProxyUnixFile(const char* path, const char* name);
  ~PrintProxyUnixFile() override;
  PrintProxyUnixFile(const PrintProxyUnixFile&) = delete;
  PrintProxyUnixFile& operator=(const PrintProxyUnixFile&) = delete;
};

}  // namespace print
