#include "app/ktvqrootcoproc/RootCoprocess.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/ktvqrootcoproc/ConverseHere.h"
#include "app/ktvqrootcoproc/VouchedSession.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthFlows.h"
#include "kqcore/libs/kqauth/SAuthUserPasswd.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfbsec/SCipherFactory.h"
#include "kqcore/libs/rfbsec/SCipherRA4.h"
#include "kqcore/libs/rfbsec/SCipherSignOnly.h"
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"
#include "kqcore/libs/rfbsec/SSecTypeNone.h"
#include "kqcore/libs/rfbsec/SSecTypeRA2.h"
#include "kqcore/libs/sysauth/unix/HeldMessages.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "libs/intText/SAuthInteractiveText.h"

namespace coproc {

namespace {

plat::LogSrc coprocLog("RootCoprocess");

// The most viewer data one phase message may carry.
constexpr int kMaxPhaseBytes = 0x40000;

// "SystemAuth" answered here and now: this process has nothing else to do
// while PAM works. A user whose failures are being delayed is refused
// without a check.
class CheckHere : public kqauth::UserPasswdVerifier {
 public:
  // `holdMs` (not owned) gets how long the phase's answer after the last
  // check must wait (-1: not).
  CheckHere(FailureDelay* delay, int* holdMs) : delay_(delay), holdMs_(holdMs) {}
  const char* getName() override { return "SystemAuth"; }
  bool needsUserName(kqauth::SConn*) override { return true; }
  bool needsPassword(kqauth::SConn*) override { return true; }
  std::unique_ptr<kqauth::SSession> verify(kqauth::SConn*, const char* userName,
                                           const char* passwd) override {
    plat::String user;
    if (!sysauth::UserPasswdVerifierUnix::accountName(userName, user)) return nullptr;
    plat::String given = user;
    int refuseIn = delay_->refuseUncheckedMs(given.c_str());
    bool passed = refuseIn < 0 && check_.check(user, passwd);
    *holdMs_ = refuseIn >= 0 ? refuseIn : delay_->answerDelayMs(given.c_str(), passed);
    if (!passed) {
      sysauth::sessionLog("authentication failed: user %s", given.c_str());
      return nullptr;
    }
    return std::make_unique<VouchedSession>(user.c_str(), "SystemAuth");
  }

 private:
  FailureDelay* delay_;
  int* holdMs_;
  sysauth::UpcUnix check_;
};

std::vector<int> readU16List(rdr::InStream& in) {
  std::vector<int> out(in.readU16());
  for (int& v : out) v = in.readU16();
  return out;
}

std::vector<plat::String> readNames(rdr::InStream& in) {
  std::vector<plat::String> out(in.readU16());
  for (plat::String& s : out) s = in.readString8(true);
  return out;
}

// The flows of system accounts (by password or by a whole PAM
// conversation), and none: the only checks this process makes in a 5.0
// phase. Other flows are not offered rather than offered and failed.
void keepSystemFlows(kqauth::SAuthFlows& flows) {
  auto runnable = [](const kqauth::AuthFlow& flow) {
    for (const kqauth::AuthStep& step : flow)
      if (!(step.method == kqauth::kAuthUserPasswd && step.backend == "SystemAuth") &&
          !(step.method == kqauth::kAuthInteractiveText && step.backend == "InteractiveSystemAuth"))
        return false;
    return true;
  };
  flows.erase(std::remove_if(flows.begin(), flows.end(),
                             [&](const kqauth::AuthFlow& f) { return !runnable(f); }),
              flows.end());
}

// Everything readable on a non-blocking descriptor.
std::string drain(int fd) {
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

}  // namespace

// One relayed security phase: a server connection of its own on one end of
// a socket pair, fed with the viewer's bytes through the other end.
class SecPhase : public rfb::SConnCallback, private io::IoHandler {
 public:
  SecPhase(rdr::InStream& hello, crypto::RsaPrivateKeyGetter* keys, FailureDelay* delay)
      : none_(&registry_, &kqauth::SSessionAnonFactory::instance()),
        systemAuth_(delay, &holdMs_),
        converse_(delay, &holdMs_) {
    rfb::Connection state;
    state.unserialize(hello);
    io::IoFlag flags;
    for (int n = hello.readU8(); n > 0; n--) flags.insert(hello.readString8(true));
    registry_.secTypes = readU16List(hello);
    registry_.authNames = readNames(hello);
    registry_.skipAuthSecTypes = readU16List(hello);
    registry_.skipAuthAuthNames = readNames(hello);
    // 5.0 and 6.0: the suites the server would offer on this transport and
    // its flows, of which only those this process can run.
    ciphers_.cipherSuites = readU16List(hello);
    kqauth::readAuthFlows(hello, auth_.flows);
    kqauth::readAuthFlows(hello, auth_.skipAuthFlows);
    keepSystemFlows(auth_.flows);
    keepSystemFlows(auth_.skipAuthFlows);
    // An empty flow reaches here only where the server admits viewers
    // without authentication.
    auth_.noneFactory = &kqauth::SSessionAnonFactory::instance();

    verifiers_.setVerifier(&systemAuth_, true);
    verifiers_.setVerifier(&kqauth::UserPasswdVerifierNone::instance(), true);
    if (keys) {
      ra2_ = std::make_unique<rfbsec::SSecTypeRA2Factory>(&registry_, &verifiers_, keys);
      ra4_ = std::make_unique<rfbsec::SCipherRA4Factory>(&ciphers_, keys);
      ra4ne_ = std::make_unique<rfbsec::SCipherRA4neFactory>(&ciphers_, keys);
      signOnly_ = std::make_unique<rfbsec::SCipherSignOnlyFactory>(&ciphers_, keys);
    }

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
      throw plat::SystemException("socketpair", errno);
    outer_ = fds[1];
    io_ = new io::FdIo(fds[0], true, false);
    io_->flags = flags;
    conn_.setCallback(this);
    conn_.ioAccept(io_);
    // Handled, so that reads never wait: the phase is pumped from here.
    io_->setHandler(this, false);
    conn_.start();
    // Our own version line: the viewer has had the server's already.
    drain(outer_);
    conn_.myVersion = state.myVersion;
    char line[16];
    std::snprintf(line, sizeof line, "RFB %03d.%03d\n", state.peerVersion.major % 1000,
                  state.peerVersion.minor % 1000);
    feedBytes(line, 12);
  }

  ~SecPhase() override {
    io_->setHandler(nullptr, false);
    io_->shutdown(false, false);
    close(outer_);
  }

  // Passes the viewer's bytes in and answers on the channel; true when the
  // phase is over. A phase that failed on a password check the user's
  // failures delay is answered through `held` when the delay is over.
  bool feed(io::MsgIpc& channel, sysauth::HeldMessages& held, const char* name,
            const std::string& bytes) {
    feedBytes(bytes.data(), bytes.size());
    pump();
    std::string toViewer = drain(outer_);
    rfb::SConnection::State st = conn_.getState();
    bool over = st != rfb::SConnection::kSecurity;
    std::vector<sysauth::HeldMessages::Message> answer;
    rdr::MemOutStream reply;
    reply.writeU8(over ? 1 : 0);
    reply.writeBytes(toViewer.data(), int(toViewer.size()));
    answer.emplace_back(name, reply.data(), reply.length());
    bool failed = false;
    if (over) {
      rdr::MemOutStream result;
      result.setWipe(true);
      kqauth::SSession* session = conn_.getSession();
      if (st == rfb::SConnection::kQuery && session && conn_.getSProto()) {
        rdr::MemOutStream state;
        state.setWipe(true);
        conn_.getSProto()->serialize(state);
        // Only a vouched session names an account; any other (None) is
        // anonymous, and the server must not make an account of its name.
        bool vouched = dynamic_cast<VouchedSession*>(session) != nullptr;
        result.writeU8(2);
        result.writeString8(vouched ? session->getUserName() : "");
        result.writeBytes(state.data(), state.length());
      } else {
        rfb::ConnClose why = conn_.getCloseInfo();
        if (st != rfb::SConnection::kClosed)
          why = rfb::ConnClose("Security phase ended unexpectedly", "AuthError",
                               rfb::ConnClose::kRefused);
        result.writeU8(3);
        result.writeString8(why.message());
        result.writeString8(why.type());
        result.writeU8(uint8_t(why.reason()));
        failed = true;
      }
      answer.emplace_back(name, result.data(), result.length());
    }
    if (failed && holdMs_ > 0) {
      held.hold(&channel, std::move(answer), holdMs_);
      return true;
    }
    sysauth::HeldMessages::send(&channel, answer);
    return over;
  }

  // rfb::SConnCallback: the phase only.
  void versionAgreed(rfb::Connection*) override {}
  void authenticated(rfb::Connection*) override {}
  void closing(rfb::Connection*, const rfb::ConnClose&) override {}
  void sync(rfb::Connection*, uint32_t, bool) override {}
  void clientCutText(rfb::Connection*, int, const char*) override {}
  void translateError(rfb::ConnClose& out, const plat::Exception& e) override {
    if (const auto* c = dynamic_cast<const rfb::ConnClose*>(&e))
      out = *c;
    else
      out = rfb::ConnClose(e.str(), e.type(), rfb::ConnClose::kError);
  }
  void secTypesOffered(rfb::SConnection*) override {}
  // The server asks its desktop user; here the phase is simply over.
  bool queryConnect(rfb::SConnection*) override { return false; }
  void clientInit(rfb::SConnection*, bool) override {}
  void initialColourMapNeeded(rfb::SConnection*) override {}
  void pixelFormatChanged(rfb::SConnection*, const rfb::PixelFormat&) override {}
  void framebufferUpdateRequest(rfb::SConnection*, const rfb::Rect&, bool, bool) override {}
  void keyEvent(rfb::SConnection*, uint32_t, bool) override {}
  void pointerEvent(rfb::SConnection*, const rfb::Point&, uint8_t, bool) override {}
  int preferredEncoding(rfb::SConnection*, int, const int*) override { return -1; }
  void cursorSupportChanged(rfb::SConnection*) override {}
  rfb::SSecTypeFactoryMgr* getSecTypeFactory() override { return &registry_; }
  rfb::SCipherFactoryMgr* getCipherFactory() override { return &ciphers_; }
  kqauth::SAuthFactoryMgr* getAuthFactory() override { return &auth_; }
  rtp::VideoSource* getVideoSource() override { return nullptr; }
  aud::AudioSource* getAudioSource() override { return nullptr; }
  bool rekeyAfterAuth() override { return false; }

 private:
  void ioReadable(io::Io*) override {}

  void feedBytes(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(outer_, data, n);
      if (w <= 0) throw plat::Exception("viewer data does not fit the phase");
      data += w;
      n -= size_t(w);
    }
  }

  void pump() {
    try {
      while (conn_.getState() == rfb::SConnection::kSecurity ||
             conn_.getState() == rfb::SConnection::kVersion) {
        if (!conn_.processMsg()) break;
      }
    } catch (plat::Exception& e) {
      coprocLog.info("security phase: %s", e.str());
      rfb::ConnClose reason;
      translateError(reason, e);
      conn_.close(reason);
    }
    try {
      if (conn_.getOutStream()) conn_.getOutStream()->flush();
    } catch (plat::Exception&) {
    }
  }

  int holdMs_ = -1;
  rfbsec::SSecTypeFactoryMgr registry_;
  rfbsec::SSecTypeNoneFactory none_;
  CheckHere systemAuth_;
  ConverseHere converse_;
  kqauth::UserPasswdVerifierMgr verifiers_;
  std::unique_ptr<rfbsec::SSecTypeRA2Factory> ra2_;
  rfbsec::SCipherFactoryMgr ciphers_;
  std::unique_ptr<rfbsec::SCipherRA4Factory> ra4_;
  std::unique_ptr<rfbsec::SCipherRA4neFactory> ra4ne_;
  std::unique_ptr<rfbsec::SCipherSignOnlyFactory> signOnly_;
  kqauth::SAuthFactoryMgr auth_;
  kqauth::SAuthUserPasswdFactory userPasswd_{&auth_, &verifiers_};
  intText::SAuthInteractiveTextFactory interactive_{&auth_, &converse_};
  rfb::SConnection conn_;
  io::FdIo* io_ = nullptr;
  int outer_ = -1;
};

RootCoprocess::RootCoprocess(io::MsgIpc* channel, const char* keyFile, io::FdSelectManager* loop)
    : channel_(channel), loop_(loop), itc_(channel, &delay_) {
  ipc = channel_;
  channel_->addReader("UpcPam", &pam_);
  channel_->addReader("UacPam", &pam_);
  channel_->addReader("GetPublicKey", this);
  channel_->addReader("GeneratePrivateKey", this);
  channel_->addReader("SecIpc", this);
  if (keyFile && *keyFile) {
    keys_ = std::make_unique<crypto::RsaPrivateKeyStoreFile>(keyFile, nullptr, true, false);
    // Made now, in one run: the phases below answer without a loop.
    keys_->obtainKey(true, false);
    if (keys_->storeFailed()) throw plat::Exception(0, "Error storing private key %s", keyFile);
  }
}

RootCoprocess::~RootCoprocess() {
  phases_.clear();
  channel_->removeReader(&pam_);
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

void RootCoprocess::serve() {
  channel_->setBlocking(false);
  while (channel_->isConnected()) loop_->processEvents(1000);
}

bool RootCoprocess::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(name, "GetPublicKey") == 0) {
    crypto::RsaPublicKey key;
    if (keys_) keys_->getPublicKey(key);
    rdr::FramedOutStream& out = channel_->writeMsg("GetPublicKeyReply");
    if (key.empty())
      out.writeU32(0xFFFFFFFFu);
    else
      key.write(out, false);
    out.endMsg(true);
  } else if (std::strcmp(name, "GeneratePrivateKey") == 0) {
    // A key is made only when none is stored.
    bool made = keys_ && !keys_->obtainKey(true, false);
    rdr::FramedOutStream& out = channel_->writeMsg("GeneratePrivateKeyReply");
    out.writeU8(made ? 1 : 0);
    out.endMsg(true);
  } else if (std::strcmp(name, "SecIpc") == 0) {
    startPhase(in);
  } else {
    phaseMsg(name, in);
  }
  return true;
}

void RootCoprocess::startPhase(rdr::InStream& in) {
  plat::String name = in.readString8(true);
  if (std::strncmp(name.c_str(), "SecIpc", 6) != 0 || name.length() == 6 || phases_.count(name)) {
    coprocLog.error("bad phase name %s", name.c_str());
    return;
  }
  // The phase's first message always follows; its reply carries the
  // server's first security message. A phase that cannot start answers it
  // with a failure (null entry), and the channel stays up for the others.
  std::unique_ptr<SecPhase> phase;
  try {
    phase = std::make_unique<SecPhase>(in, keys_.get(), &delay_);
  } catch (const plat::Exception& e) {
    coprocLog.error("%s: %s", name.c_str(), e.str());
  }
  phases_[name] = std::move(phase);
  channel_->addReader(name.c_str(), this);
}

void RootCoprocess::phaseMsg(const char* name, rdr::InStream& in) {
  auto it = phases_.find(plat::String(name));
  if (it == phases_.end()) return;
  plat::String key = it->first;
  bool over = true;
  if (in.readU8() == 0) {
    std::string bytes;
    while (!in.atEnd() && int(bytes.size()) <= kMaxPhaseBytes) bytes.push_back(char(in.readU8()));
    bool failed = !it->second || int(bytes.size()) > kMaxPhaseBytes;
    if (!failed) {
      try {
        over = it->second->feed(*channel_, phaseAnswers_, key.c_str(), bytes);
      } catch (const plat::Exception& e) {
        coprocLog.error("%s: %s", key.c_str(), e.str());
        failed = true;
      }
    }
    if (failed) {
      rdr::FramedOutStream& end = channel_->writeMsg(key.c_str());
      end.writeU8(1);
      end.endMsg(true);
      rdr::FramedOutStream& out = channel_->writeMsg(key.c_str());
      out.writeU8(3);
      out.writeString8("The security phase could not be run");
      out.writeString8("AuthError");
      out.writeU8(uint8_t(rfb::ConnClose::kRefused));
      out.endMsg(true);
    }
  }
  if (over) {
    channel_->removeReader(key.c_str());
    phases_.erase(key);
  }
}

}  // namespace coproc
