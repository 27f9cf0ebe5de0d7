// The X selections CLIPBOARD and PRIMARY as UTF-8 text, for any process
// with its own X connection: owns both when text is set from outside, and
// reports text that another client puts there (XFixes selection events, so
// an idle desktop costs nothing). The caller passes every X event through
// handleEvent.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <string>

namespace xagent {

class XSelection {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // Text another client placed in a selection, at most the limit.
    virtual void selectionChanged(const std::string& text) = 0;
  };

  // Texts longer than maxLength bytes are cut to it (on a UTF-8 boundary).
  XSelection(Display* dpy, Callback* callback, size_t maxLength);
  ~XSelection();
  XSelection(const XSelection&) = delete;
  XSelection& operator=(const XSelection&) = delete;

  // Takes CLIPBOARD and PRIMARY with this text.
  void setText(const std::string& text);
  const std::string& text() const { return text_; }
  // True when the event was a selection event of ours.
  bool handleEvent(const XEvent& ev);

  // The longest prefix of at most n bytes that does not end inside a UTF-8
  // sequence.
  static size_t utf8Prefix(const std::string& s, size_t n);

 private:
  void answerRequest(const XSelectionRequestEvent& req);
  void fetch(Atom selection);
  void received(const XSelectionEvent& ev);

  Display* dpy_;
  Callback* callback_;
  size_t maxLength_;
  Window window_;
  Atom clipboard_, utf8_, targets_, textAtom_, property_, incr_;
  int xfixesEvent_ = -1;
  std::string text_;
  bool owned_ = false;
};

}  // namespace xagent
