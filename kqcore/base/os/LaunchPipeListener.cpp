/*
 * Prepares the named socket for one launched child and decides which peer becomes its connection.
 * The constructor extends the caller's arguments and starts listening, so it has to run before the
 * child is started with them. Connections arrive in ioAccept when there is a callback, otherwise
 * through acceptSync; both go through handOver, which checks the peer's uid before it writes the
 * secret. The params are kept by pointer and must outlive any call of acceptSync.
 */
#include "kqcore/base/os/LaunchPipeListener.h"

#include <unistd.h>

#include <cstdint>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/os/ElevateProg.h"
#include "kqcore/base/os/LaunchWithPipe.h"
#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/os/Sha256Hook.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/RandomSource.h"
#include "kqcore/base/plat/String.h"

namespace os {

namespace {

plat::LogSrc launchPipeListenerLog("LaunchPipeListener");

const char* program(const LaunchParams* cfg) {
  return cfg->args.empty() ? "<none>" : cfg->args[0].c_str();
}

}  // namespace

LaunchPipeListener::LaunchPipeListener(LaunchParams* cfg, LaunchWithPipeCallback* callback)
    : cfg_(cfg), callback_(callback) {
  unsigned char nBytes[4];
  plat::randomFill(nBytes, sizeof nBytes);
  // The casts come before the shifts because a byte of 128 or more, shifted left by 24 as an int,
  // would not fit. Bytes 0, 0, 1, 2 give n = 258.
  uint32_t n = uint32_t(nBytes[0]) << 24 | uint32_t(nBytes[1]) << 16 | uint32_t(nBytes[2]) << 8 |
               uint32_t(nBytes[3]);
  plat::String suffix;
  if (cfg->setuidUid != 0) suffix = plat::String::format("%u", cfg->setuidUid);
  plat::String path = makeNamedPipePath("launchpipe", suffix.isNull() ? nullptr : suffix.c_str(),
                                        nullptr, (long long)n, -1);

  if (lppDebugParam().getValue()) cfg->args.emplace_back("-lppDebug");
  plat::randomFill(secret_, sizeof secret_);
  unsigned char digest[32];
  sha256(secret_, sizeof secret_, digest);
  cfg->args.emplace_back("-hash");
  cfg->args.push_back(plat::binToHex(sizeof digest, digest));
  if (cfg->elevate) cfg->args.emplace_back("-fork");
  cfg->args.push_back(path);
  cfg->appendTrailingArgs();

  // The elevation programs always give root; a command of the
  // administrator's own may leave the uid as it is.
  if (cfg->elevate) {
    allowed_.insert(0);
    if (*elevateCmdParam().c_str()) allowed_.insert(geteuid());
  } else {
    allowed_.insert(cfg->setuidUid != 0 ? uid_t(cfg->setuidUid) : geteuid());
  }

  NamedPipeListener::Params params;
  params.path = path;
  params.ownerUid = cfg->setuidUid != 0 ? uid_t(cfg->setuidUid) : NamedPipeListener::kNoOwner;
  params.makeDir = true;
  params.ownerOnly = true;
  listener_ = std::make_unique<NamedPipeListener>(params);
  if (callback_) listener_->setAcceptor(this);
}

LaunchPipeListener::~LaunchPipeListener() {
  plat::secureZero(secret_, sizeof secret_);
  listener_.reset();
}

const char* LaunchPipeListener::path() const {
  return listener_->path();
}

bool LaunchPipeListener::handOver(io::Io* io) {
  auto* local = dynamic_cast<UnixIo*>(io);
  uid_t peer;
  try {
    if (!local) throw plat::Exception("not a local socket");
    peer = getPeerEuid(local);
  } catch (plat::Exception& e) {
    launchPipeListenerLog.error("Refused %s: %s", io->displayName(), e.str());
    return false;
  }
  if (!allowed_.count(peer)) {
    launchPipeListenerLog.error("Refused %s: uid %u is not the child's", io->displayName(),
                                unsigned(peer));
    return false;
  }
  // Reached after the uid check has passed. An exception from the write is not caught here: it
  // goes to ioAccept's handler or to the caller of acceptSync.
  io->out->writeBytes(secret_, sizeof secret_);
  io->out->flush();
  return true;
}

void LaunchPipeListener::ioAccept(io::Io* raw) {
  // Takes ownership first, so that the early returns below shut down a late or refused connection.
  LaunchIoPtr io(raw);
  if (delivered_) return;
  try {
    if (!handOver(raw)) return;
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    launchPipeListenerLog.error("ioAccept error: %s", text);
    // A failed write still counts as the delivery: the callback gets an empty pointer and later
    // connections are dropped.
    io.reset();
  }
  delivered_ = true;
  callback_->launched(io);
}

LaunchIoPtr LaunchPipeListener::acceptSync() {
  io::Io* raw = listener_->accept();
  if (!raw) throw LaunchFailed("Launch failed: acceptIo() failed for %s", program(cfg_));
  LaunchIoPtr io(raw);
  if (!handOver(raw)) return LaunchIoPtr();
  delivered_ = true;
  return io;
}

}  // namespace os
