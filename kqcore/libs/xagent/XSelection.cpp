/*
 * Shares text with other X clients through the CLIPBOARD and PRIMARY selections, using one small
 * window as owner and requestor. setText takes both selections, and later requests are answered
 * from text_. In the other direction an XFixes notice leads to fetch, the owner's reply to
 * received, and finishIncoming reports new text to the callback. Long texts go in pieces either
 * way, driven by property events. All of this depends on the caller passing the display's events
 * to handleEvent.
 */
#include "kqcore/libs/xagent/XSelection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "kqcore/base/plat/LogSrc.h"

namespace xagent {

static plat::LogSrc vlog("XSelection");

XSelection::XSelection(Display* dpy, Callback* callback, size_t maxLength)
    : dpy_(dpy), callback_(callback), maxLength_(maxLength) {
  // Never mapped, so it does not show; it exists to own selections and to receive properties.
  window_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -1, -1, 1, 1, 0, 0, 0);
  clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
  utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
  targets_ = XInternAtom(dpy, "TARGETS", False);
  textAtom_ = XInternAtom(dpy, "TEXT", False);
  property_ = XInternAtom(dpy, "KTVQ_SELECTION", False);
  incr_ = XInternAtom(dpy, "INCR", False);
  // Pieces well inside one core request, whatever the requestor's Xlib.
  chunk_ = std::min<size_t>(65536, size_t(XMaxRequestSize(dpy)) * 4 / 2);
  // Without property events the pieces of an incoming long text would go unnoticed.
  XSelectInput(dpy, window_, PropertyChangeMask);
  int err;
  if (XFixesQueryExtension(dpy, &xfixesEvent_, &err)) {
    for (Atom sel : {clipboard_, Atom(XA_PRIMARY)})
      XFixesSelectSelectionInput(dpy, window_, sel, XFixesSetSelectionOwnerNotifyMask);
  } else {
    // Switches off the XFixes branch in handleEvent; requests for our own text are still answered.
    xfixesEvent_ = -1;
    vlog.info("No XFixes: changes of other clients' selections are not seen");
  }
}

XSelection::~XSelection() {
  // The server drops the ownership of any selection this window still holds.
  XDestroyWindow(dpy_, window_);
}

// Returns the longest length up to n that does not split a UTF-8 sequence. For the bytes 61 C3 A9
// and n = 2, s[2] is a continuation byte, so n steps back to 1 and the half character is left out.
size_t XSelection::utf8Prefix(const std::string& s, size_t n) {
  if (s.size() <= n) return s.size();
  // Step back over continuation bytes to the start of the cut sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) n--;
  return n;
}

void XSelection::setText(const std::string& text) {
  text_ = text.substr(0, utf8Prefix(text, maxLength_));
  for (Atom sel : {clipboard_, Atom(XA_PRIMARY)})
    XSetSelectionOwner(dpy_, sel, window_, CurrentTime);
  // Taking a selection gives no reply, so the server is asked who owns it now. CLIPBOARD alone
  // decides owned_.
  owned_ = XGetSelectionOwner(dpy_, clipboard_) == window_;
  if (!owned_) vlog.error("Could not take the clipboard");
}

// Returns true when the event belonged to this object, and false when the caller should offer it
// elsewhere.
bool XSelection::handleEvent(const XEvent& ev) {
  if (xfixesEvent_ >= 0 && ev.type == xfixesEvent_ + XFixesSelectionNotify) {
    auto& sn = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    if (sn.window != window_) return false;
    // Our own takeover is announced as well and must not make us fetch our own text; an owner of
    // None has nothing to fetch.
    if (sn.owner != window_ && sn.owner != None) fetch(sn.selection);
    return true;
  }
  switch (ev.type) {
    case SelectionRequest:
      if (ev.xselectionrequest.owner != window_) return false;
      answerRequest(ev.xselectionrequest);
      return true;
    case SelectionNotify:
      if (ev.xselection.requestor != window_) return false;
      received(ev.xselection);
      return true;
    case PropertyNotify:
      // Besides our own window, the windows of requestors with a transfer under way matter, since
      // their deletions ask for the next piece.
      if (ev.xproperty.window != window_ &&
          std::none_of(outgoing_.begin(), outgoing_.end(),
                       [&](const Outgoing& o) { return o.requestor == ev.xproperty.window; }))
        return false;
      propertyChanged(ev.xproperty);
      return true;
    case SelectionClear:
      if (ev.xselectionclear.window != window_) return false;
      // Losing PRIMARY, as when text is selected in another client, does not count as losing the
      // clipboard.
      if (ev.xselectionclear.selection == clipboard_) owned_ = false;
      return true;
    default:
      return false;
  }
}

void XSelection::answerRequest(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy_;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  // Old clients may give no property; by convention the target's name then serves as the property.
  reply.property = req.property == None ? req.target : req.property;
  if (req.target == targets_) {
    Atom list[] = {targets_, utf8_, textAtom_, XA_STRING};
    XChangeProperty(dpy_, req.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list), 4);
  } else if (req.target == utf8_ || req.target == textAtom_ || req.target == XA_STRING) {
    // STRING is Latin-1: sent only when the text is plain ASCII.
    bool ascii = true;
    for (unsigned char c : text_) ascii = ascii && c < 0x80;
    if (req.target == XA_STRING && !ascii) {
      // A property of None tells the requestor that the conversion was refused.
      reply.property = None;
    } else {
      Atom type = req.target == XA_STRING ? Atom(XA_STRING) : utf8_;
      if (text_.size() > chunk_) {
        // Announce the size; the requestor's deletion asks for the first piece.
        if (outgoing_.size() >= kMaxOutgoing) outgoing_.erase(outgoing_.begin());
        // Selected before the announcement is written, so that its deletion cannot be missed.
        XSelectInput(dpy_, req.requestor, PropertyChangeMask);
        // Xlib takes 32-bit property data as an array of long, even where long has 64 bits.
        long size = long(text_.size());
        XChangeProperty(dpy_, req.requestor, reply.property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        outgoing_.push_back({req.requestor, reply.property, type, text_, 0});
      } else {
        XChangeProperty(dpy_, req.requestor, reply.property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), int(text_.size()));
      }
    }
  } else {
    reply.property = None;
  }
  // Sent after the property has been written, because the requestor reads it on this event. An
  // event mask of 0 delivers it to the client that created the window.
  XSendEvent(dpy_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
}

// A new fetch abandons a piecewise transfer still under way. The answer comes later as a
// SelectionNotify event, which handleEvent passes to received.
void XSelection::fetch(Atom selection) {
  incoming_ = false;
  incomingText_.clear();
  XConvertSelection(dpy_, selection, utf8_, property_, window_, CurrentTime);
}

void XSelection::received(const XSelectionEvent& ev) {
  // The owner could not supply the text as UTF-8; the previous text stays.
  if (ev.property == None) return;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  // Ask for one byte more than the limit (in 32-bit units) to tell a cut.
  long units = long(maxLength_ / 4 + 1);
  if (XGetWindowProperty(dpy_, window_, ev.property, 0, units, True, AnyPropertyType, &type,
                         &format, &items, &after, &data) != Success)
    return;
  std::string text;
  // An INCR property holds a size, not text, so it is kept out of the string.
  if (data && format == 8 && type != incr_) text.assign(reinterpret_cast<char*>(data), items);
  if (data) XFree(data);
  if (type == incr_) {
    // Deleting the announcement (done by the read) asks for the first piece.
    incoming_ = true;
    incomingText_.clear();
    return;
  }
  finishIncoming(std::move(text));
}

void XSelection::propertyChanged(const XPropertyEvent& ev) {
  if (ev.window == window_) {
    // readPiece comes last in the condition because it consumes the property. It returns false for
    // the empty piece that ends a transfer, and also when the read fails; what has been gathered
    // is then delivered.
    if (incoming_ && ev.atom == property_ && ev.state == PropertyNewValue && !readPiece()) {
      incoming_ = false;
      finishIncoming(std::move(incomingText_));
      incomingText_.clear();
    }
    return;
  }
  // A deletion means the requestor has taken the previous piece; our own writes raise events here
  // too and are passed over.
  if (ev.state != PropertyDelete) return;
  auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) {
    return o.requestor == ev.window && o.property == ev.atom;
  });
  if (it == outgoing_.end()) return;
  // With pieces of 65536 bytes, 150000 bytes go out as 65536, 65536 and 18928, then as an empty
  // piece, which marks the end and removes the transfer.
  size_t n = std::min(chunk_, it->text.size() - it->offset);
  XChangeProperty(dpy_, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->text.data() + it->offset), int(n));
  it->offset += n;
  if (n == 0) {
    XSelectInput(dpy_, it->requestor, NoEventMask);
    outgoing_.erase(it);
  }
}

// Appends one piece and tells whether more may follow. incomingText_ may grow to maxLength_ + 1
// bytes: the extra byte shows finishIncoming that the text was cut and whether the cut falls
// inside a character.
bool XSelection::readPiece() {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  // A whole piece, so that the read deletes it and the sender goes on.
  if (XGetWindowProperty(dpy_, window_, property_, 0, 0x1fffffff, True, AnyPropertyType, &type,
                         &format, &items, &after, &data) != Success)
    return false;
  // A read that leaves bytes behind does not delete the property, and the sender would wait for
  // ever.
  if (after) XDeleteProperty(dpy_, window_, property_);
  bool more = items > 0;
  // Beyond the limit the pieces are still taken, and dropped.
  if (data && format == 8 && incomingText_.size() <= maxLength_)
    incomingText_.append(reinterpret_cast<char*>(data),
                         std::min<size_t>(items, maxLength_ + 1 - incomingText_.size()));
  if (data) XFree(data);
  return more;
}

// Text equal to the current one is dropped, so the same content arriving through both selections
// is reported once. text_ is updated before the callback, which gets the shortened text.
void XSelection::finishIncoming(std::string text) {
  text.resize(utf8Prefix(text, maxLength_));
  if (text == text_) return;
  text_ = std::move(text);
  callback_->selectionChanged(text_);
}

}  // namespace xagent
