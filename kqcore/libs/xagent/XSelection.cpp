#include "kqcore/libs/xagent/XSelection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include "kqcore/base/plat/LogSrc.h"

namespace xagent {

static plat::LogSrc vlog("XSelection");

XSelection::XSelection(Display* dpy, Callback* callback, size_t maxLength)
    : dpy_(dpy), callback_(callback), maxLength_(maxLength) {
  window_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -1, -1, 1, 1, 0, 0, 0);
  clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
  utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
  targets_ = XInternAtom(dpy, "TARGETS", False);
  textAtom_ = XInternAtom(dpy, "TEXT", False);
  property_ = XInternAtom(dpy, "KTVQ_SELECTION", False);
  incr_ = XInternAtom(dpy, "INCR", False);
  int err;
  if (XFixesQueryExtension(dpy, &xfixesEvent_, &err)) {
    for (Atom sel : {clipboard_, Atom(XA_PRIMARY)})
      XFixesSelectSelectionInput(dpy, window_, sel, XFixesSetSelectionOwnerNotifyMask);
  } else {
    xfixesEvent_ = -1;
    vlog.info("No XFixes: changes of other clients' selections are not seen");
  }
}

XSelection::~XSelection() {
  XDestroyWindow(dpy_, window_);
}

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
  owned_ = XGetSelectionOwner(dpy_, clipboard_) == window_;
  if (!owned_) vlog.error("Could not take the clipboard");
}

bool XSelection::handleEvent(const XEvent& ev) {
  if (xfixesEvent_ >= 0 && ev.type == xfixesEvent_ + XFixesSelectionNotify) {
    auto& sn = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    if (sn.window != window_) return false;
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
    case SelectionClear:
      if (ev.xselectionclear.window != window_) return false;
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
      reply.property = None;
    } else {
      Atom type = req.target == XA_STRING ? Atom(XA_STRING) : utf8_;
      XChangeProperty(dpy_, req.requestor, reply.property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), int(text_.size()));
    }
  } else {
    reply.property = None;
  }
  XSendEvent(dpy_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
}

void XSelection::fetch(Atom selection) {
  XConvertSelection(dpy_, selection, utf8_, property_, window_, CurrentTime);
}

void XSelection::received(const XSelectionEvent& ev) {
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
  if (data && format == 8 && type != incr_) text.assign(reinterpret_cast<char*>(data), items);
  if (data) XFree(data);
  if (type == incr_) {
    vlog.info("Incremental selection transfers are not supported");
    return;
  }
  text.resize(utf8Prefix(text, maxLength_));
  if (text == text_) return;
  text_ = text;
  callback_->selectionChanged(text_);
}

}  // namespace xagent
