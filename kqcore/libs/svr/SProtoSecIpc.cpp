/*
 * Stands in for a connection's protocol object during the security phase and lets a coprocess run
 * it over an IPC channel. The constructor describes the connection to the coprocess and installs
 * this object, keeping the previous protocol. After that, viewer bytes are relayed in turns:
 * processSecurityMsg() sends what has arrived and suspends the connection, and readMsg() takes the
 * reply. Once an outcome is recorded, by a reply or by the timeout, the next processSecurityMsg()
 * goes to finish(), which either resumes the saved protocol with the coprocess's state or closes
 * the connection.
 */
#include "kqcore/libs/svr/SProtoSecIpc.h"

#include <cstring>
#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthFlows.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/SCipher.h"
#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SSecType.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace svr {

namespace {

plat::LogSrc secIpcLog("SProtoSecIpc");

// What the viewer may be offered for `flags`.
void writeSecTypes(rdr::OutStream& out, rfb::SSecTypeFactoryMgr* mgr, const io::IoFlag& flags) {
  std::vector<int> types;
  std::vector<plat::String> names;
  // Without a manager both lists stay empty and two zero counts are written, so the message keeps
  // its layout.
  if (mgr) mgr->getSecTypes(types, &names, flags);
  out.writeU16(uint16_t(types.size()));
  for (int t : types) out.writeU16(uint16_t(t));
  out.writeU16(uint16_t(names.size()));
  for (const plat::String& n : names) out.writeString8(n.c_str());
}

void emptyStream(rdr::MemOutStream& s) {
  plat::MBuf<unsigned char> gone(0, true);
  s.takeBuffer(gone);
}

// Tells the coprocess to drop phase `name`; a channel already gone is no
// matter.
void sendAbandon(io::MsgIpc& channel, const char* name) {
  try {
    rdr::FramedOutStream& out = channel.writeMsg(name);
    // The leading byte tells messages under this name apart: 1 abandons the phase, 0 in relay()
    // precedes viewer data.
    out.writeU8(1);
    out.endMsg(true);
  } catch (const plat::Exception& e) {
    secIpcLog.debug("abandon not sent: %s", e.str());
  }
}

// The rest of the message, in place where the window allows.
void copyRest(rdr::InStream& in, rdr::OutStream& out) {
  while (!in.atEnd()) {
    uint8_t one;
    int n = 0x10000;
    const uint8_t* p = in.readItems(&one, 1, &n);
    out.writeBytes(p, n);
  }
}

}  // namespace

SProtoSecIpc::SProtoSecIpc(io::MsgIpc* channel, Callback* callback, rfb::SConnection* conn,
                           kqauth::SAuthFactoryMgr* authMgr)
    : rfb::SProto(conn, conn->getInStream()),
      channel_(channel),
      callback_(callback),
      name_(plat::String::format("SecIpc%p", static_cast<void*>(this))),
      buffer_(-1, kBufferSize),
      failure_("", "", rfb::ConnClose::kError) {
  PLAT_ASSERT(conn->getSCallback());
  buffer_.setWipe(true);
  ipc = channel_;
  // Registered before the hello goes out, so a reply finds its reader. The name contains this
  // object's address, which keeps it distinct among live objects sharing the channel.
  channel_->addReader(name_.c_str(), this);
  writeHello(conn, authMgr);
  // From here the connection owns this object, so it must have been created with new.
  savedProto_ = conn->setProto(std::unique_ptr<rfb::SProto>(this));
}

SProtoSecIpc::~SProtoSecIpc() {
  // Below 2 no final result has arrived, so the coprocess is told to stop. After a timeout the
  // value is 3 and the abandon has already been sent.
  if (result_ < 2 && ipc) sendAbandon(*ipc, name_.c_str());
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

void SProtoSecIpc::writeHello(rfb::SConnection* conn, kqauth::SAuthFactoryMgr* authMgr) {
  const io::IoFlag& flags = conn->getIoFlags();
  // Security types and authentication flows are written for both sets, first without "skipAuth"
  // and then with it, whatever the connection's own flags say.
  io::IoFlag without = flags, with = flags;
  without.erase(plat::String("skipAuth"));
  with.insert(plat::String("skipAuth"));
  rfb::SConnCallback* cb = conn->getSCallback();

  rdr::FramedOutStream& out = channel_->writeMsg("SecIpc");
  out.writeString8(name_.c_str());
  // The qualified call picks Connection's own version, bypassing any override.
  conn->Connection::serialize(out);
  // The count is one byte, so it stops at 255 and the loop below stops with it: 300 flags give a
  // count of 255 and 255 names.
  out.writeU8(uint8_t(flags.size() < 255 ? flags.size() : 255));
  size_t n = 0;
  for (const plat::String& f : flags)
    if (n++ < 255) out.writeString8(f.c_str());
  writeSecTypes(out, cb->getSecTypeFactory(), without);
  writeSecTypes(out, cb->getSecTypeFactory(), with);
  std::vector<int> suites;
  if (rfb::SCipherFactoryMgr* ciphers = cb->getCipherFactory())
    ciphers->getCipherSuites(suites, flags);
  out.writeU16(uint16_t(suites.size()));
  for (int s : suites) out.writeU16(uint16_t(s));
  for (const io::IoFlag* f : {&without, &with}) {
    kqauth::SAuthFlows flows;
    if (authMgr) authMgr->getFlows(flows, *f);
    kqauth::writeAuthFlows(out, flows);
  }
  out.endMsg(true);
}

// Turns waiting on or off as a whole: the flag, the channel watch, the timer and the suspension of
// the connection's messages change together.
void SProtoSecIpc::awaitReply(bool on) {
  awaiting_ = on;
  if (on) {
    if (!watch_) watch_ = std::make_unique<sysauth::RootChannelWatch>(channel_);
    timer_.start(timeoutMs_);
  } else {
    watch_.reset();
    timer_.stop();
  }
  sconn->suspendMsgs(on);
}

void SProtoSecIpc::relay() {
  rdr::FramedOutStream& out = channel_->writeMsg(name_.c_str());
  out.writeU8(0);
  out.writeBytes(buffer_.data(), buffer_.length());
  out.endMsg(true);
  sent_ = true;
  awaitReply(true);
}

// Returns true only through finish(), when authentication has succeeded. While a reply is due it
// does nothing, so there is one relayed message per reply.
bool SProtoSecIpc::processSecurityMsg() {
  if (awaiting_) return false;
  if (outcome_) return finish();
  try {
    emptyStream(buffer_);
    rdr::InStream* in = sconn->getInStream();
    while (in->nUnread() > 0 || in->check(false, 1)) {
      int n = in->nUnread();
      // Checked before each append, so the buffer stays within kBufferSize however much the viewer
      // sends in one turn.
      if (buffer_.length() + n > kBufferSize)
        throw plat::Exception("SProtoSecIpc: too much data from client");
      buffer_.writeBytes(in->getPtr(), n);
      in->setptr(in->getEnd());
      in->setCheckpoint();
    }
    // The first message goes out at once: its reply carries the server's
    // first security message.
    if (sent_ && buffer_.length() == 0) return false;
    relay();
  } catch (const plat::Exception& e) {
    // The prefix is 14 characters long; a message that already has it is passed on unchanged
    // rather than prefixed twice.
    if (std::strncmp(e.str(), "SProtoSecIpc: ", 14) == 0) throw;
    throw plat::Exception(0, "SProtoSecIpc: %s", e.str());
  }
  return false;
}

bool SProtoSecIpc::finish() {
  // `self` keeps this object alive after the connection lets go of it; it is destroyed when
  // finish() returns.
  std::unique_ptr<rfb::SProto> self = sconn->setProto(nullptr);
  if (result_ == 2) return succeed();
  if (result_ < 2)
    failure_ = rfb::ConnClose("SProtoSecIpc: no outcome from the coprocess", "AuthError",
                              rfb::ConnClose::kRefused);
  sconn->close(failure_);
  // Closed, the connection still needs a protocol object to ask.
  sconn->setProto(std::move(savedProto_));
  return false;
}

bool SProtoSecIpc::succeed() {
  rfb::SConnection* conn = sconn;
  // Taken before the move, which leaves savedProto_ empty.
  rfb::SProto* real = savedProto_.get();
  conn->setProto(std::move(savedProto_));
  // After a type 2 reply the buffer holds the coprocess's protocol state, no longer viewer data.
  rdr::MemInStream state(buffer_.data(), buffer_.length());
  real->unserialize(state);
  std::unique_ptr<kqauth::SSession> session = callback_->createSession(userName_.c_str());
  // A missing session counts as denied. An unauthorised one is still handed to the connection
  // before the throw.
  bool authorised = session && session->isAuthorised();
  if (session) conn->setSession(std::move(session));
  if (!authorised) throw kqauth::AuthDenied(kqauth::kqauthText("kqauth_error_access_denied"));
  conn->securityCompleted();
  return true;
}

bool SProtoSecIpc::handleTimeout(plat::Timer*) {
  if (!awaiting_) return false;
  failure_ = rfb::ConnClose("SProtoSecIpc: Timed out waiting for the root coprocess", "AuthError",
                            rfb::ConnClose::kError);
  sendAbandon(*channel_, name_.c_str());
  result_ = 3;
  // Set before awaitReply(false) resumes the connection, so the next processSecurityMsg() finds
  // the outcome and closes with failure_.
  outcome_ = true;
  awaitReply(false);
  return false;
}

bool SProtoSecIpc::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  // The whole message first: a reply cut short is read again from the
  // start, and nothing may have happened meanwhile.
  unsigned type = in.readU8();
  plat::String user, message, typeName;
  uint32_t reason = 0;
  if (type == 2) user = in.readString8(true);
  if (type >= 3) {
    message = in.readString8(true);
    typeName = in.readString8(true);
    reason = in.readU8();
  }
  rdr::MemOutStream rest(-1, kBufferSize);
  rest.setWipe(true);
  if (type <= 2) copyRest(in, rest);
  // A reply that comes after the timeout is read to its end and dropped, leaving the recorded
  // failure as it is.
  if (!awaiting_) return true;
  result_ = type;
  // Types 0 and 1 carry bytes for the viewer. Type 0 ends the wait so that the viewer can answer;
  // type 1 keeps waiting under the same timer.
  if (type <= 1) {
    rdr::OutStream* out = sconn->getOutStream();
    out->writeBytes(rest.data(), rest.length());
    out->flush();
    // After type 1 the outcome follows.
    if (type == 0) awaitReply(false);
    return true;
  }
  // Type 2 is success, with the user name and the state that succeed() restores. Higher types are
  // failures, with the message, type name and reason for closing.
  if (type == 2) {
    userName_ = std::move(user);
    emptyStream(buffer_);
    buffer_.writeBytes(rest.data(), rest.length());
  } else {
    // Type names are short identifiers; a longer one is cut.
    plat::String type64 = plat::String::format("%.64s", typeName.c_str());
    failure_ = rfb::ConnClose(message.c_str(), type64.c_str(), reason);
  }
  outcome_ = true;
  awaitReply(false);
  return true;
}

bool SProtoSecIpc::processNormalMsg() {
  // Only the security phase is served here; finish() puts the saved protocol back, so a call to
  // this or the next two methods is a programming error.
  PLAT_ASSERT(false);
  return false;
}

void SProtoSecIpc::queryDone() {
  PLAT_ASSERT(false);
}

bool SProtoSecIpc::setStateHandler(Handler) {
  PLAT_ASSERT(false);
  return false;
}

}  // namespace svr
