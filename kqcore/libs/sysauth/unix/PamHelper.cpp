/*
 * Answers password and account check requests that arrive on a message channel by running PAM in
 * the current process. Each request is decoded, put through a UserPasswdCheck object and turned
 * into a result body that starts with a status byte. That body goes back at once or waits for a
 * time the pacing callback chooses. The helper program's entry point registers such an answerer on
 * the descriptor it was given, waits for one request and takes its exit status from the count of
 * answers.
 */
#include "kqcore/libs/sysauth/unix/PamHelper.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace sysauth {

PamRequestAnswerer::PamRequestAnswerer(bool ownService, PacingCallback* pacing)
    : ownService_(ownService), pacing_(pacing) {}

PamRequestAnswerer::~PamRequestAnswerer() = default;

bool PamRequestAnswerer::readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) {
  bool account = std::strcmp(name, "UacPam") == 0;
  plat::String user = in.readString8(false);
  unsigned len = in.readU16();
  // The length comes from the peer and can be as large as 65535, so it is bounded before it sizes
  // the buffer.
  if (len > unsigned(plat::kMaxObfuscatedPasswordLength))
    throw plat::Exception("request password too long");
  plat::MBuf<unsigned char> obf(int(len), true);
  // readBytes may answer a pointer into its window instead of copying.
  const uint8_t* bytes = in.readBytes(obf.data(), int(len));
  if (len) std::memmove(obf.data(), bytes, len);
  plat::String locale = in.readString8(true);
  plat::String app = in.readString8(true);
  // Password requests alone carry the flag byte. The short-circuit matters: reading it for an
  // account request would eat the first byte of the number that may follow.
  bool accountCheck = account || in.readU8() != 0;
  bool numbered = !in.atEnd();
  uint32_t id = numbered ? in.readU32() : 0;
  plat::SecureString password = plat::deobfuscatePassword(obf);
  if (!locale.empty())
    loc::Localize::localeParam().setParam(locale.c_str(), plat::kPriorityDefault);
  // The check gets `user` by reference and may replace it, so both pacing calls use this copy of
  // the name as requested.
  plat::String given = user;
  rdr::MemOutStream body;
  // A negative value means the check runs, as it does for account requests and without a pacing
  // callback. A refusal without running writes status 1 alone, the same body a wrong password
  // gives.
  int holdMs = account || !pacing_ ? -1 : pacing_->refuseUncheckedMs(given.c_str());
  if (holdMs >= 0) {
    body.writeU8(1);
  } else {
    bool passed = false;
    check(body, account, user, password.c_str(), app.c_str(), accountCheck, &passed);
    if (!account && pacing_) holdMs = pacing_->answerDelayMs(given.c_str(), passed);
  }
  if (numbered) body.writeU32(id);
  plat::String resultName = plat::String::format("%sResult", name);
  answered++;
  std::vector<HeldMessages::Message> result;
  result.emplace_back(resultName.c_str(), body.data(), body.length());
  if (holdMs > 0)
    held_.hold(channel, std::move(result), holdMs);
  else
    HeldMessages::send(channel, result);
  return true;
}

// Turns the outcome into a status: 0 passed, 1 refused, 2 PAM not available, 3 a refusal that
// closes the connection, 4 other errors. The ConnClose handler has to stand before the general
// one, which would otherwise take it and lose the reason.
void PamRequestAnswerer::check(rdr::OutStream& out, bool account, plat::String& user,
                               const char* password, const char* app, bool accountCheck,
                               bool* passed) {
  unsigned status;
  plat::String message, type;
  uint32_t reason = 0;
  try {
    std::unique_ptr<UserPasswdCheck> c;
    if (account)
      c = std::make_unique<UacPamDirect>();
    else
      c = std::make_unique<UpcPamDirect>();
    c->setApplicationName(ownService_ ? pamApplicationNameParam().c_str() : app);
    c->setAccountCheck(accountCheck);
    status = c->check(user, password) ? 0 : 1;
  } catch (const UserPasswdCheck::NotAvailable& e) {
    status = 2;
    message = plat::String(e.str());
  } catch (const rfb::ConnClose& e) {
    status = 3;
    message = plat::String(e.str());
    type = plat::String(e.type());
    reason = e.reason();
  } catch (const plat::Exception& e) {
    status = 4;
    message = plat::String(e.str());
    type = plat::String(e.type());
  }
  *passed = status == 0;
  // Status 1 has no further fields. Status 3 has the most: message, type, then the 32-bit reason.
  // A reader must take them in this order.
  out.writeU8(uint8_t(status));
  if (status == 0) out.writeString32(user.c_str(), int(kMaxResultText));
  if (status >= 2) out.writeString32(message.c_str(), int(kMaxResultText));
  if (status >= 3) out.writeString8(type.c_str());
  if (status == 3) out.writeU32(reason);
}

int runPamHelper(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <fd> -mode=Upc|-mode=Uac\n", argc ? argv[0] : "helper");
    return 1;
  }
  char* end = nullptr;
  long fd = std::strtol(argv[1], &end, 10);
  bool account = std::strcmp(argv[2], "-mode=Uac") == 0;
  // Text after the digits leaves `end` short of the terminator, so "7x" is refused, and F_GETFD
  // fails for a number that is not an open descriptor.
  if (*end || fd < 0 || fd > 65535 || fcntl(int(fd), F_GETFD) < 0 ||
      (!account && std::strcmp(argv[2], "-mode=Upc") != 0)) {
    std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
    return 1;
  }
  // Texts for the viewer come out in the language the request names.
  loc::Localize::instance().init({});
  // Without a pacing callback the answer is sent inside readMsg. Nothing here runs an event loop
  // that could deliver a held one later.
  PamRequestAnswerer reader;
  io::MsgIpc channel(nullptr, "PamHelper", true);
  channel.addReader(account ? "UacPam" : "UpcPam", &reader);
  auto* fdio = new io::FdIo(int(fd), true, false);
  fdio->setTimeout(kCheckTimeoutMs);
  channel.ioAccept(fdio);
  try {
    channel.waitForMsg(account ? "UacPam" : "UpcPam");
  } catch (const plat::Exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.str());
  }
  channel.removeReader(&reader);
  return reader.answered ? 0 : 1;
}

}  // namespace sysauth
