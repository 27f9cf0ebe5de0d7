// The look the desktop user's connection questions share: a window kept
// above the others with a title, a bold header, the prompt and a row of
// buttons at the bottom.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace ui {

struct QueryLayout {
  GtkWidget* window = nullptr;
  // Where more lines go, below the prompt.
  GtkWidget* box = nullptr;
  GtkWidget* buttons = nullptr;
};

// `promptMarkup` is Pango markup; closing the window calls `onDelete`.
QueryLayout makeQueryLayout(const char* title, const std::string& promptMarkup, GCallback onDelete,
                            void* data);
void addQueryButton(const QueryLayout& layout, const char* label, GCallback onClicked, void* data);
// Shows the window and puts it in front.
void presentQueryLayout(const QueryLayout& layout);

// `text` with the characters that markup gives a meaning escaped.
std::string markupEscaped(const std::string& text);

}  // namespace ui
