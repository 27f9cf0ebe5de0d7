// Desktop notifications through the session bus's notification service.
// Without a session bus, or without the service on it, notify does nothing.
#pragma once

#include <gio/gio.h>

namespace ui {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // timeoutMs -1: the service's own choice.
  void notify(const char* summary, const char* body, int timeoutMs = -1);
  bool available() const noexcept { return bus_ != nullptr; }

 private:
  GDBusConnection* bus_ = nullptr;
};

}  // namespace ui
