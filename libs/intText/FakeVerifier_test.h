// A verifier of the tests' own, scripted per connection, and a connection
// stand-in that keeps what the method sends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "libs/intText/InteractiveTextVerifier.h"

namespace intText::test {

// Each call is recorded as "begin", "continue a=..,b=.." or "end"; the
// hooks decide what happens in it.
class FakeVerifier : public InteractiveTextVerifier {
 public:
  explicit FakeVerifier(std::string name = "fake") : name(std::move(name)) {}

  // The call is recorded and the callback stored before the hook runs, so the hook can already
  // find both, and a hook that throws still leaves its call in the record.
  void beginVerification(kqauth::SConn* c, InteractiveTextVerifierCallback* cb) override {
    calls.push_back(name + " begin");
    callbacks[c] = cb;
    if (onBegin) onBegin(c, cb);
  }
  void continueVerification(kqauth::SConn* c, const ResponseMap& responses) override {
    // Answers are appended in map order, each after a space: a string "x" for a and the number 1
    // for b give "fake continue a=x b=1". Values must not be null.
    std::string line = name + " continue";
    for (const auto& [id, value] : responses) {
      line += ' ';
      line += id.c_str();
      line += '=';
      if (value->typeId() == kqexpr::ExpressionType::kStr)
        line += static_cast<const kqexpr::ExpressionStr&>(*value).text();
      else
        line += std::to_string(value->asNum());
    }
    calls.push_back(line);
    if (onContinue) onContinue(c, callbacks[c], responses);
  }
  // Erasing an unknown key does nothing, which meets the interface's rule that an unknown
  // connection is accepted.
  void endVerification(kqauth::SConn* c) override {
    calls.push_back(name + " end");
    callbacks.erase(c);
  }

  std::string name;
  std::vector<std::string> calls;
  // Holds the callback of each connection between its begin and end, so a test can prompt or
  // complete later from outside a hook. The pointers are not owned.
  std::map<kqauth::SConn*, InteractiveTextVerifierCallback*> callbacks;
  // An unset hook is skipped, leaving the call recorded without any reply to the method.
  std::function<void(kqauth::SConn*, InteractiveTextVerifierCallback*)> onBegin;
  std::function<void(kqauth::SConn*, InteractiveTextVerifierCallback*, const ResponseMap&)>
      onContinue;
};

inline std::unique_ptr<kqauth::SSession> sessionFor(const char* user, const char* backend) {
  return std::make_unique<kqauth::SSessionWithPerms>(user, backend, kqauth::Permissions("f"));
}

// One prompt: a user name and a password.
inline ElementList userAndPassword() {
  auto* user = new UiEdit("user");
  user->label = plat::String("User name:");
  user->echo = true;
  auto* pass = new UiEdit("pass");
  pass->label = plat::String("Password:");
  // The smart pointers take over the two raw elements here.
  return {UiElementPtr(user), UiElementPtr(pass)};
}

// The connection as the method sees it: messages go to `sent`, closes to
// `closes`.
class FakeConn : public kqauth::SConn {
 public:
  const std::vector<plat::String>& backends() override { return names; }
  int reservedAttribute() override { return -1; }
  const io::IoFlag& getIoFlags() override { return flags; }
  // No real transport or session stands behind this connection, so both getters give null.
  io::Io* getIo() override { return nullptr; }
  kqauth::SSession* getSession() override { return nullptr; }
  void authClose(const rfb::ConnClose& reason) override { closes.push_back(reason.str()); }
  void authCloseEx(const plat::Exception& e) override {
    // The type prefix tells an exception close from authClose, which records the bare reason text.
    closes.push_back(std::string(e.type()) + ": " + e.str());
  }
  void getSessionId(int* length, const uint8_t** data) override {
    *length = 0;
    *data = nullptr;
  }
  rdr::InStream* getInStream() override { return in; }
  // Starts a fresh buffer and destroys the previous one, so a stream returned earlier must no
  // longer be used. The message reaches sent in endMsg.
  rdr::OutStream* startMsg(int type) override {
    msgType = type;
    out = std::make_unique<rdr::MemOutStream>();
    return out.get();
  }
  void endMsg(bool) override {
    // Copies the bytes together with the type, so the entry outlives the buffer. A startMsg must
    // have come first, because out is null until then.
    sent.emplace_back(
        msgType, std::string(reinterpret_cast<const char*>(out->data()), size_t(out->length())));
  }
  void sessionReady(std::unique_ptr<kqauth::SSession> s) override { session = std::move(s); }
  // Keeps each request in order, so a test can check that suspending and resuming alternate as
  // expected.
  void suspendMsgs(bool suspend) override { suspends.push_back(suspend); }

  std::vector<plat::String> names{plat::String("Fake")};
  io::IoFlag flags;
  // Not owned; a test points it at its input before the method reads.
  rdr::InStream* in = nullptr;
  int msgType = -1;
  std::unique_ptr<rdr::MemOutStream> out;
  std::vector<std::pair<int, std::string>> sent;
  std::vector<std::string> closes;
  std::vector<bool> suspends;
  // Stays null until sessionReady hands over the granted session.
  std::unique_ptr<kqauth::SSession> session;
};

}  // namespace intText::test
