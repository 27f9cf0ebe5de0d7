// The X selections CLIPBOARD and PRIMARY as UTF-8 text, for any process
// with its own X connection: owns both when text is set from outside, and
// reports text that another client puts there (XFixes selection events, so
// an idle desktop costs nothing). The caller passes every X event through
// handleEvent. Texts larger than one request go in pieces (INCR) both ways.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <string>
#include <vector>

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
  // A piecewise transfer to another client: the next piece is written each
  // time it deletes the previous one; an empty piece ends it.
  struct Outgoing {
    Window requestor;
    Atom property, type;
    std::string text;
    size_t offset;
  };
  // Transfers whose requestor went quiet are dropped beyond this many.
  static constexpr size_t kMaxOutgoing = 8;

  void answerRequest(const XSelectionRequestEvent& req);
  void fetch(Atom selection);
  void received(const XSelectionEvent& ev);
  void propertyChanged(const XPropertyEvent& ev);
  // Appends a piece of an incoming transfer; false when it was the last.
  bool readPiece();
  void finishIncoming(std::string text);

  Display* dpy_;
  Callback* callback_;
  size_t maxLength_;
  Window window_;
  Atom clipboard_, utf8_, targets_, textAtom_, property_, incr_;
  int xfixesEvent_ = -1;
  std::string text_;
  bool owned_ = false;
  // Bytes of one piece we write.
  size_t chunk_;
  std::vector<Outgoing> outgoing_;
  bool incoming_ = false;
  std::string incomingText_;
};

}  // namespace xagent
