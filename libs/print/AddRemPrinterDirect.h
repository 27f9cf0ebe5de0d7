// Queue administration by IPP requests from this process.
#pragma once

#include <set>
#include <string>

#include "libs/print/AddRemPrinter.h"

namespace print {

class AddRemPrinterDirect : public AddRemPrinter {
 public:
  AddRemPrinterDirect() = default;
  // Deletes every queue still in `added`.
  ~AddRemPrinterDirect() override;

  bool addPrinter(const char* queue, const char* description, const char* ppdPath,
                  const char* deviceId, const char* allowedUser, const char* format) override;
  bool removePrinter(const char* queue) override;
  bool setAllowed(const char* queue, const char* user) override;
  void tidy() override;

 private:
  std::set<std::string> added;
};

}  // namespace print
