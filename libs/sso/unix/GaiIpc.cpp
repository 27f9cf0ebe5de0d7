/*
 * Runs the acceptor operations across a message channel, with the calling side and the answering
 * side in one place so that their byte layouts stay in step. A caller's method opens a "gss"
 * request, adds its arguments and waits in finishRequest; readMsg runs during that wait and leaves
 * the answer in members which the method then returns. On the other side, GssRequestServer reads
 * the arguments, calls the back-end and writes a "gssResult". Answers carry no request number, so
 * they are matched to requests by order, which is what the stale_ count depends on.
 */
#include "libs/sso/unix/GaiIpc.h"

#include <cstring>
#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace sso {

namespace {

plat::LogSrc gaiIpcLog("GaiIpc");

// Passed as the limit by both the writer and the reader of message texts, so the two must change
// together.
constexpr unsigned kMaxMessageText = 2048;
// The largest length a 16-bit field can hold, 65535.
constexpr uint32_t kMaxToken = 0xFFFF;

// readBytes may answer with the stream's own buffer.
void readInto(rdr::InStream& in, uint8_t* out, int n) {
  const uint8_t* p = in.readBytes(out, n);
  // Whichever buffer readBytes chose, the bytes end up in out. With n at 0 the pointers are not
  // touched.
  if (p != out && n > 0) std::memcpy(out, p, size_t(n));
}

}  // namespace

// The field order here is the format: readAcceptResult must read the same fields in the same
// order. An unfinished step with reply "abc" is the length 3, the three bytes and a 0, and nothing
// more.
void writeAcceptResult(rdr::OutStream& out, const AcceptResult& r) {
  if (r.reply.length() > int(kMaxToken))
    throw plat::Exception(0, "GSSAPI reply of %d bytes is too long", r.reply.length());
  out.writeU16(uint16_t(r.reply.length()));
  out.writeBytes(r.reply.data(), r.reply.length());
  out.writeU8(r.complete ? 1 : 0);
  // The remaining fields mean nothing before completion, and the reader stops at the same point.
  if (!r.complete) return;
  out.writeString8(r.principal.c_str());
  out.writeString8(r.user.c_str());
  out.writeU32(r.flags);
  // The count travels in one byte, so 255 messages is the most it can express.
  PLAT_ASSERT(r.messages.size() < 256);
  out.writeU8(uint8_t(r.messages.size()));
  for (const plat::String& m : r.messages) out.writeString32(m.c_str(), int(kMaxMessageText));
}

// For an unfinished step the fields after complete keep whatever r held before, so callers that
// need defaults pass a fresh object, as readMsg does.
void readAcceptResult(rdr::InStream& in, AcceptResult& r) {
  int length = in.readU16();
  plat::MBuf<unsigned char> reply(length);
  if (length > 0) readInto(in, reply.data(), length);
  r.reply = std::move(reply);
  r.complete = in.readU8() != 0;
  if (!r.complete) return;
  r.principal = in.readString8(true);
  r.user = in.readString8(true);
  r.flags = in.readU32();
  int count = in.readU8();
  r.messages.clear();
  for (int i = 0; i < count; i++) r.messages.push_back(in.readString(kMaxMessageText, true));
}

// The channel is looked up once, on the first call. A null outcome is remembered too, so a helper
// that appears later is not noticed. The object is not deleted.
GaiIpc* GaiIpc::instance() {
  static GaiIpc* gai = []() -> GaiIpc* {
    io::MsgIpc* root = sysauth::getRootHelperIpc();
    return root ? new GaiIpc(root) : nullptr;
  }();
  return gai;
}

// The channel is not owned and must outlive this object, because the destructor still uses it to
// unregister.
GaiIpc::GaiIpc(io::MsgIpc* channel) : channel_(channel) {
  channel_->addReader("gssResult", this);
}

GaiIpc::~GaiIpc() {
  channel_->removeReader(this);
}

// Leaves the message open: the caller appends its arguments to the returned stream and then calls
// finishRequest, which ends the message.
rdr::OutStream& GaiIpc::startRequest(GssOp op) {
  expected_ = op;
  rdr::FramedOutStream& out = channel_->writeMsg("gss");
  out.writeU8(op);
  return out;
}

void GaiIpc::finishRequest() {
  channel_->getOutStream().endMsg(true);
  answered_ = false;
  failed_ = false;
  {
    // The loop must not read the channel while this waits on it.
    sysauth::RootChannelSyncScope sync;
    // A dropped late answer leaves answered_ false, so the loop goes on waiting for the right one.
    try {
      while (!answered_) channel_->waitForMsg("gssResult");
    } catch (...) {
      // The request has already gone out, so its answer may still arrive. If a create times out
      // and an accept follows, stale_ is 1: the first gssResult is dropped, and the second answers
      // the accept.
      stale_++;
      expected_ = kGssFailed;
      throw;
    }
  }
  // Outside a wait, kGssFailed stands for "nothing expected"; readMsg then logs and ignores an
  // answer.
  expected_ = kGssFailed;
  if (failed_) {
    plat::Exception e(failText_.c_str());
    e.setType(failType_.c_str());
    throw e;
  }
}

bool GaiIpc::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  // The whole reply is read before anything is decided, so the channel
  // never stops in the middle of a message.
  int op = in.readU8();
  plat::String text, type, cache;
  uint32_t id = 0;
  AcceptResult accepted;
  if (op == kGssFailed) {
    text = in.readString8(true);
    type = in.readString8(true);
  } else if (op == kGssCreate) {
    id = in.readU32();
  } else if (op == kGssAccept) {
    readAcceptResult(in, accepted);
  } else if (op == kGssSave) {
    cache = in.readString8(true);
  }
  // This comes before the look at expected_, since a late answer may have the same operation
  // number as the request now waiting and could not be told apart by it.
  if (stale_ > 0) {
    stale_--;
    gaiIpcLog.info("Dropped a late answer");
    return true;
  }
  if (expected_ == kGssFailed) {
    gaiIpcLog.error("Unexpected gssResult %d", op);
    return true;
  }
  answered_ = true;
  if (op == kGssFailed) {
    failed_ = true;
    failText_ = text;
    failType_ = type;
  } else if (op != expected_) {
    // Recorded rather than thrown here, so that finishRequest raises it like a failure reported by
    // the coprocess.
    failed_ = true;
    failText_ = plat::String::format("GaiIpc bad result msg %d expected %d", op, int(expected_));
    failType_ = plat::String("");
  } else if (op == kGssCreate) {
    createdId_ = id;
  } else if (op == kGssAccept) {
    // Set by acceptToken for the length of its wait, the one time an accept answer is expected.
    PLAT_ASSERT(result_);
    *result_ = std::move(accepted);
  } else if (op == kGssSave) {
    cacheName_ = cache;
  }
  return true;
}

uint32_t GaiIpc::createContext() {
  startRequest(kGssCreate);
  finishRequest();
  return createdId_;
}

void GaiIpc::destroyContext(uint32_t id) {
  startRequest(kGssDestroy).writeU32(id);
  finishRequest();
}

void GaiIpc::acceptToken(uint32_t id, uint32_t length, const uint8_t* token, AcceptResult& result) {
  // The request carries a 16-bit length.
  if (length >= kMaxToken) throw plat::Exception(0, "GSSAPI token of %u bytes is too long", length);
  rdr::OutStream& out = startRequest(kGssAccept);
  out.writeU32(id);
  out.writeU16(uint16_t(length));
  out.writeBytes(token, int(length));
  // The pointer to the caller's object is put back on both ways out, so it does not dangle after
  // the call.
  AcceptResult* previous = result_;
  result_ = &result;
  try {
    finishRequest();
  } catch (...) {
    result_ = previous;
    throw;
  }
  result_ = previous;
}

plat::String GaiIpc::saveDelegCreds(uint32_t id) {
  startRequest(kGssSave).writeU32(id);
  finishRequest();
  return cacheName_;
}

// Neither pointer is owned; the channel has to outlive the server, and the back-end has to last as
// long as requests can arrive.
GssRequestServer::GssRequestServer(io::MsgIpc* channel, GssAcceptorImpl* impl)
    : channel_(channel), impl_(impl) {
  channel_->addReader("gss", this);
}

GssRequestServer::~GssRequestServer() {
  channel_->removeReader(this);
}

// Arguments are read in full first, then the back-end runs, and no answer is begun until its
// outcome is known. A failure can therefore still be sent as a message of its own.
bool GssRequestServer::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  int op = in.readU8();
  uint32_t id = 0;
  std::vector<uint8_t> token;
  if (op == kGssDestroy || op == kGssAccept || op == kGssSave) id = in.readU32();
  if (op == kGssAccept) {
    token.resize(in.readU16());
    if (!token.empty()) readInto(in, token.data(), int(token.size()));
  }
  AcceptResult result;
  plat::String cache;
  try {
    if (op == kGssCreate)
      id = impl_->createContext();
    else if (op == kGssDestroy)
      impl_->destroyContext(id);
    else if (op == kGssAccept) {
      impl_->acceptToken(id, uint32_t(token.size()), token.data(), result);
      // writeAcceptResult has the same check, but by then the answer would be open; here the
      // refusal still becomes a kGssFailed answer.
      if (result.reply.length() > int(kMaxToken))
        throw plat::Exception(0, "GSSAPI reply of %d bytes is too long", result.reply.length());
    } else if (op == kGssSave)
      cache = impl_->saveDelegCreds(id);
    else
      throw plat::Exception(0, "Unknown gss request %d", op);
  } catch (const plat::Exception& e) {
    rdr::FramedOutStream& out = channel_->writeMsg("gssResult");
    out.writeU8(kGssFailed);
    out.writeString8(e.str());
    out.writeString8(e.type());
    out.endMsg(true);
    return true;
  }
  rdr::FramedOutStream& out = channel_->writeMsg("gssResult");
  out.writeU8(uint8_t(op));
  // A destroy is answered by its operation number alone.
  if (op == kGssCreate) out.writeU32(id);
  if (op == kGssAccept) writeAcceptResult(out, result);
  if (op == kGssSave) out.writeString8(cache.c_str());
  out.endMsg(true);
  return true;
}

}  // namespace sso
