// The status window's link to the product's web pages: the address the
// server sends in "productUri". Only an http or https address is shown, so
// that a server's setting cannot have the desktop open a local file or run
// a handler; anything else, and an empty address, hides the link.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "kqcore/base/io/MsgIpc.h"

namespace ui {

class ProductLink : private io::MsgIpc::Reader {
 public:
  explicit ProductLink(io::MsgIpc* channel);
  ~ProductLink() override;
  ProductLink(const ProductLink&) = delete;
  ProductLink& operator=(const ProductLink&) = delete;

  // For the status window's actions: always shown, empty while no link is.
  GtkWidget* widget() const noexcept { return box_; }
  // The address shown; empty for none.
  std::string shown() const;

  // An absolute http or https address without spaces or control bytes.
  static bool showable(const std::string& uri);

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  GtkWidget* box_;
  GtkWidget* link_;
};

}  // namespace ui
