// A printer a viewer shares: its description and the queue made for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/print/PrinterIniFile.h"

namespace rfb {
class Connection;
}

namespace print {

struct SharedPrinter {
  // The description file's name in the viewer's share.
  std::string name;
  // None until the queue exists.
  std::optional<std::string> cupsName;
  // The "[TVQPrinterInfo]" text, appended to each job description.
  std::optional<std::string> infoText;
  // None when no format both sides know fits.
  std::optional<std::string> format;
  PrinterIniFile description;
  rfb::Connection* connection = nullptr;
  uint32_t seq = 0;
};

}  // namespace print
