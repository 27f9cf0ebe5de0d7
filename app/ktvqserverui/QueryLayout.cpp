/*
 * Builds the window of a connection question in steps: makeQueryLayout() creates it hidden, the
 * caller adds lines to `box` and buttons through addQueryButton(), and presentQueryLayout() shows
 * the whole. The struct holds plain pointers; the window lives until the caller destroys it, and
 * its children go with it.
 */
#include "app/ktvqserverui/QueryLayout.h"

#include "kqcore/base/loc/Localize.h"

namespace ui {

// "<b>A & B" becomes "&lt;b&gt;A &amp; B". GLib allocates the result, so it is copied and then
// freed.
std::string markupEscaped(const std::string& text) {
  char* e = g_markup_escape_text(text.c_str(), -1);
  std::string out(e);
  g_free(e);
  return out;
}

QueryLayout makeQueryLayout(const char* title, const std::string& promptMarkup, GCallback onDelete,
                            void* data) {
  QueryLayout l;
  l.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(l.window), title);
  gtk_window_set_keep_above(GTK_WINDOW(l.window), TRUE);
  gtk_window_set_position(GTK_WINDOW(l.window), GTK_WIN_POS_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(l.window), 12);
  g_signal_connect(l.window, "delete-event", onDelete, data);

  l.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_add(GTK_CONTAINER(l.window), l.box);
  GtkWidget* header = gtk_label_new(nullptr);
  std::string h = "<b>" + markupEscaped(LOC_TRANSLATE("smisc_queryconnect_header")) + "</b>";
  gtk_label_set_markup(GTK_LABEL(header), h.c_str());
  gtk_box_pack_start(GTK_BOX(l.box), header, FALSE, FALSE, 0);
  GtkWidget* prompt = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(prompt), promptMarkup.c_str());
  gtk_box_pack_start(GTK_BOX(l.box), prompt, FALSE, FALSE, 0);

  l.buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_box_set_spacing(GTK_BOX(l.buttons), 6);
  // Packed from the end, so lines the caller later packs from the start land between the prompt
  // and the buttons.
  gtk_box_pack_end(GTK_BOX(l.box), l.buttons, FALSE, FALSE, 0);
  return l;
}

void addQueryButton(const QueryLayout& layout, const char* label, GCallback onClicked, void* data) {
  GtkWidget* b = gtk_button_new_with_label(label);
  g_signal_connect(b, "clicked", onClicked, data);
  gtk_container_add(GTK_CONTAINER(layout.buttons), b);
}

void presentQueryLayout(const QueryLayout& layout) {
  // Showing everything at once also covers the lines and buttons the caller added.
  gtk_widget_show_all(layout.window);
  gtk_window_present(GTK_WINDOW(layout.window));
}

}  // namespace ui
