/*
 * Carries chat lines and window state between the viewers and the desktop user's side. Messages
 * from viewers go through processMsg() to the SChatInterface; what goes out passes through send(),
 * which frames it. Both directions ask mayChat() anew for each message. Changes of state and
 * desktop lines go to the connections that setEnabled() has put into conns_, while state_ is kept
 * so that a viewer enabling the extension later can be told at once.
 */
#include "libs/chat/SChatExtension.h"

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "libs/chat/SChatInterface.h"

namespace chat {

namespace {

plat::LogSrc chatLog("SChatExtension");

kqauth::SSessionWithPerms* sessionOf(rfb::Connection* conn) {
  auto* sconn = dynamic_cast<rfb::SConnection*>(conn);
  return sconn ? dynamic_cast<kqauth::SSessionWithPerms*>(sconn->getSession()) : nullptr;
}

// A connection still logging on has no session and so no name yet.
const char* userNameOf(rfb::Connection* conn) {
  auto* sconn = dynamic_cast<rfb::SConnection*>(conn);
  kqauth::SSession* session = sconn ? sconn->getSession() : nullptr;
  const char* name = session ? session->getUserName() : nullptr;
  return name ? name : "";
}

const char* peerNameOf(rfb::Connection* conn) {
  io::Io* io = conn->getIo();
  const char* name = io ? io->displayName() : nullptr;
  return name ? name : "";
}

}  // namespace

std::string SChatExtension::cutText(const char* text) {
  // Looks one byte past the limit: 1025 is enough to know that the text is too long, without
  // walking the rest of it.
  size_t n = size_t(plat::strNLen(text, int(kMaxText) + 1));
  if (n > kMaxText) {
    // text[n] is the first byte left out. If it continues a UTF-8 character, n moves back to where
    // that character starts: one ASCII byte followed by two-byte characters has a continuation
    // byte at 1024, so 1023 bytes are kept.
    n = kMaxText;
    // Never half a character.
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) n--;
  }
  return std::string(text, n);
}

bool SChatExtension::mayChat(rfb::Connection* conn) {
  kqauth::SSessionWithPerms* session = sessionOf(conn);
  return session && session->getPermissions().isGranted('h');
}

bool SChatExtension::processMsg(rdr::InStream& is, rfb::Connection* conn) {
  // Asked before the first byte is read, so the message of such a viewer stays unread in the
  // stream.
  if (!mayChat(conn)) {
    chatLog.debug("Ignoring a chat message from a viewer that may not chat");
    return true;
  }
  uint8_t code = is.readU8();
  if (code == kText) {
    // Read even when chat_ is null, so that the text is consumed either way. An overlong text is
    // not cut as a desktop line is: it ends the viewer's connection.
    const char* text = conn->readStringMax(is, kMaxText);
    if (chat_) chat_->chatMsg(userNameOf(conn), peerNameOf(conn), text);
  } else if (code == kOpen) {
    if (chat_) chat_->chatStart();
  }
  return true;
}

void SChatExtension::setEnabled(rfb::Connection* conn, bool enabled) {
  if (enabled) {
    // insert() tells whether conn is new, so enabling twice reports one join.
    if (!conns_.insert(conn).second) return;
  } else if (conns_.erase(conn) == 0) {
    // Never joined (a logon that failed early): nobody to say it left.
    return;
  }
  if (chat_) chat_->chatConn(userNameOf(conn), peerNameOf(conn), enabled);
}

void SChatExtension::peerExtensionEnabled(rfb::Connection* conn, const char* name, bool enabled) {
  // Called with the names of other extensions too, hence the comparison. State 0 is not announced.
  if (enabled && state_ != 0 && name && std::strcmp(name, getName()) == 0) sendState(conn);
}

void SChatExtension::setRunning(bool running) {
  setBit(kRunning, running);
}

void SChatExtension::setFocus(bool focus) {
  setBit(kFocus, focus);
}

void SChatExtension::setBit(uint32_t bit, bool on) {
  if (((state_ & bit) != 0) == on) return;
  uint32_t next = on ? (state_ | bit) : (state_ & ~bit);
  // Clearing kRunning in state 3 leaves 1, which becomes 0 here. Setting kFocus in state 0 gives
  // 1, then 0 again, and the next check returns without sending.
  if (!(next & kRunning)) next = 0;
  if (next == state_) return;
  state_ = next;
  // A copy, so that a change of conns_ during a send cannot invalidate the loop's iterator.
  std::vector<rfb::Connection*> list(conns_.begin(), conns_.end());
  for (rfb::Connection* c : list) sendState(c);
}

void SChatExtension::sendState(rfb::Connection* conn) {
  send(conn, [&](rdr::OutStream& os) {
    os.writeU8(kState);
    os.writeU32(state_);
  });
}

void SChatExtension::sendText(const char* text) {
  std::string line = cutText(text);
  std::vector<rfb::Connection*> list(conns_.begin(), conns_.end());
  for (rfb::Connection* c : list)
    send(c, [&](rdr::OutStream& os) {
      os.writeU8(kLocalText);
      c->writeString32(os, line.c_str());
    });
}

void SChatExtension::send(rfb::Connection* conn,
                          const std::function<void(rdr::OutStream&)>& payload) {
  if (!mayChat(conn)) return;
  rfb::MsgWriter* w = conn->getWriter();
  if (!w) return;
  // Caught per connection, so that the loops in setBit() and sendText() go on to the next viewer
  // when one write fails.
  try {
    payload(*w->startExtensionMsg(getName()));
    w->endMsg(true);
  } catch (const plat::Exception& e) {
    rfb::logWriteError(e);
  }
}

}  // namespace chat
