// How the printing manager tells the desktop which printer is its default.
#pragma once

namespace print {

class UserSettingsCallback {
 public:
  virtual ~UserSettingsCallback() = default;
  // Null: no default printer.
  virtual void setDefaultPrinter(const char* name) = 0;
};

}  // namespace print
