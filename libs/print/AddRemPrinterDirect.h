// Queue administration by IPP requests from this process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

#include "libs/print/AddRemPrinter.h"

namespace print {

class AddRemPrinterDirect : public AddRemPrinter {
 public:
  // With an owner (the root coprocess acting for an unprivileged server),
  // tidy only considers that uid's queues.
  explicit AddRemPrinterDirect(std::optional<uid_t> owner = std::nullopt) : owner(owner) {}
  // Deletes every queue still in `added`.
  ~AddRemPrinterDirect() override;

  bool addPrinter(const char* queue, const char* description, const char* ppdPath,
                  const char* deviceId, const char* allowedUser, const char* format) override;
  bool removePrinter(const char* queue) override;
  bool setAllowed(const char* queue, const char* user) override;
  void tidy() override;

 private:
  std::optional<uid_t> owner;
  std::set<std::string> added;
};

}  // namespace print
