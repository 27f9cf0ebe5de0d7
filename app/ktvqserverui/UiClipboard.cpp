/*
 * Feeds X events into the selection code whenever the GLib loop finds the display's socket
 * readable, and passes text that the selection reports on to the owner's callback.
 */
#include "app/ktvqserverui/UiClipboard.h"

#include <glib-unix.h>

#include "kqcore/base/plat/Exception.h"

namespace ui {

UiClipboard::UiClipboard(const char* display, Callback* callback, size_t maxLength)
    : dpy_(XOpenDisplay(display)), callback_(callback) {
  if (!dpy_) throw plat::Exception(0, "Cannot open display %s", display ? display : "(default)");
  selection_.reset(new xagent::XSelection(dpy_, this, maxLength));
  source_ = g_unix_fd_add(ConnectionNumber(dpy_), G_IO_IN, readable, this);
  XFlush(dpy_);
}

UiClipboard::~UiClipboard() {
  if (source_) g_source_remove(source_);
  // Goes before the display it works on is closed.
  selection_.reset();
  XCloseDisplay(dpy_);
}

void UiClipboard::setText(const std::string& text) {
  selection_->setText(text);
  XFlush(dpy_);
}

void UiClipboard::selectionChanged(const std::string& text) {
  callback_->desktopClipboardChanged(text);
}

void UiClipboard::drain() {
  // Empties Xlib's own queue too: events already read from the socket would not make it readable
  // again.
  while (XPending(dpy_)) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    selection_->handleEvent(ev);
  }
  XFlush(dpy_);
}

int UiClipboard::readable(int, GIOCondition, void* self) {
  static_cast<UiClipboard*>(self)->drain();
  return G_SOURCE_CONTINUE;
}

}  // namespace ui
