// How print queues are made and removed: by IPP requests from this process,
// or, when the server has a root coprocess, by asking it to.
#pragma once

#include <cstdint>

namespace print {

class AddRemPrinter {
 public:
  virtual ~AddRemPrinter() = default;

  // The process-wide instance, made on first use.
  static AddRemPrinter& instance();

  virtual bool addPrinter(const char* queue, const char* description, const char* ppdPath,
                          const char* deviceId, const char* allowedUser, const char* format) = 0;
  virtual bool removePrinter(const char* queue) = 0;
  virtual bool setAllowed(const char* queue, const char* user) = 0;
  // Removes the queues of earlier runs whose backend socket is dead.
  virtual void tidy() = 0;

  // The IPP status of the last operation (0: successful-ok).
  uint32_t lastStatus = 0;
};

}  // namespace print
