/*
 * Shows a web link whose address arrives as a "productUri" message on the channel. Each message
 * passes through showable, which decides whether the link appears or is hidden.
 */
#include "app/ktvqserverui/ProductLink.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"

namespace ui {

namespace {

plat::LogSrc vlog("ProductLink");

}  // namespace

ProductLink::ProductLink(io::MsgIpc* channel)
    : box_(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0)), link_(gtk_link_button_new("")) {
  // An own reference keeps box_ valid for the destructor even if its parent was destroyed first.
  g_object_ref_sink(box_);
  gtk_box_pack_start(GTK_BOX(box_), link_, FALSE, FALSE, 0);
  // Keeps a show_all on the window from revealing the link before an address has come.
  gtk_widget_set_no_show_all(link_, TRUE);
  ipc = channel;
  ipc->addReader("productUri", this);
}

ProductLink::~ProductLink() {
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
  gtk_widget_destroy(box_);
  g_object_unref(box_);
}

bool ProductLink::showable(const std::string& uri) {
  size_t rest;
  if (uri.compare(0, 8, "https://") == 0)
    rest = 8;
  else if (uri.compare(0, 7, "http://") == 0)
    rest = 7;
  else
    return false;
  if (uri.size() == rest || uri[rest] == '/') return false;
  for (unsigned char c : uri)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

std::string ProductLink::shown() const {
  if (!gtk_widget_get_visible(link_)) return {};
  return gtk_link_button_get_uri(GTK_LINK_BUTTON(link_));
}

bool ProductLink::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  std::string uri = in.readString8(false).c_str();
  bool show = showable(uri);
  if (!show && !uri.empty()) vlog.error("Not showing the product address: not a web address");
  if (show) {
    vlog.info("Product address %s", uri.c_str());
    gtk_link_button_set_uri(GTK_LINK_BUTTON(link_), uri.c_str());
    gtk_button_set_label(GTK_BUTTON(link_), uri.c_str());
  }
  // A refused address leaves the previous one in the hidden button, so shown checks visibility
  // first.
  gtk_widget_set_visible(link_, show);
  return true;
}

}  // namespace ui
