// The desktop clipboard as ktvqserverui sees it: an X connection of its own
// with the selection code the agent uses, driven from the GLib loop.
#pragma once

#include <X11/Xlib.h>
#include <glib.h>

#include <memory>
#include <string>

#include "kqcore/libs/xagent/XSelection.h"

namespace ui {

class UiClipboard : private xagent::XSelection::Callback {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void desktopClipboardChanged(const std::string& text) = 0;
  };

  // Throws plat::Exception when the display cannot be opened.
  UiClipboard(const char* display, Callback* callback, size_t maxLength);
  ~UiClipboard() override;
  UiClipboard(const UiClipboard&) = delete;
  UiClipboard& operator=(const UiClipboard&) = delete;

  // A viewer's text becomes the desktop's selections.
  void setText(const std::string& text);

 private:
  void selectionChanged(const std::string& text) override;
  void drain();
  static int readable(int fd, GIOCondition condition, void* self);

  Display* dpy_;
  Callback* callback_;
  std::unique_ptr<xagent::XSelection> selection_;
  unsigned source_ = 0;
};

}  // namespace ui
