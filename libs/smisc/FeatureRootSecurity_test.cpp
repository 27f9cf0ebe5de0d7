/*
 * Plays both sides of the key exchange over a real socket pair: a thread answers as the coprocess
 * that holds the private key, and the test body acts as the server. Requests made on the key
 * feature pass through the root-security feature as messages, and the replies come back on the
 * same channel. The fake records each request by name, so the test checks the key that arrives as
 * well as the exact sequence of messages.
 */
#include "libs/smisc/FeatureRootSecurity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/score/SFeatureManager.h"

namespace smisc {
namespace {

// The coprocess's key requests answered on a thread: the key it holds, and
// whether "GeneratePrivateKey" made a new one.
class KeyCoprocess : public io::MsgIpc::Reader {
 public:
  // The key and peerFd_ must be set before the thread starts, because the thread uses both and the
  // constructor takes no lock.
  explicit KeyCoprocess(bool generates) : generates_(generates) {
    class Made : public crypto::RsaPrivateKeyReady {
     public:
      void privateKeyReady(crypto::RsaPrivateKey*) override {}
    } made;
    key_.generate(&made, false);
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    channel.ioAccept(new io::FdIo(fds[0], true, false));
    peerFd_ = fds[1];
    thread_ = std::thread([this] {
      io::MsgIpc peer(nullptr, "peer", true);
      peer.addReader("GetPublicKey", this);
      peer.addReader("GeneratePrivateKey", this);
      peer.ioAccept(new io::FdIo(peerFd_, false, false));
      peer.readUntilEnd();
      peer.removeReader(this);
    });
  }
  // The order matters: shutdown() ends the stream so that readUntilEnd() returns, join() waits for
  // that, and only then is the descriptor closed. Closing it earlier could let its number be
  // reused while the thread still reads from it.
  ~KeyCoprocess() override {
    shutdown(peerFd_, SHUT_RDWR);
    thread_.join();
    close(peerFd_);
  }
  // Runs on thread_ while requests() is called from the test's thread, hence the lock. The name is
  // recorded before the reply is written, so a caller that has its reply also finds its request in
  // the list.
  bool readMsg(const char* name, rdr::InStream&, io::MsgIpc* peer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace_back(name);
    if (std::string(name) == "GeneratePrivateKey") {
      rdr::FramedOutStream& out = peer->writeMsg("GeneratePrivateKeyReply");
      out.writeU8(generates_ ? 1 : 0);
      out.endMsg(true);
    } else {
      // The assignment takes the public part of key_, so the private key never crosses the socket.
      crypto::RsaPublicKey pub;
      pub = key_;
      rdr::FramedOutStream& out = peer->writeMsg("GetPublicKeyReply");
      pub.write(out, false);
      out.endMsg(true);
    }
    return true;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  const crypto::RsaPrivateKey& key() const { return key_; }

  // The server's end: read synchronously, as the server reads the root channel.
  io::MsgIpc channel{nullptr, "root", true};

 private:
  bool generates_;
  crypto::RsaPrivateKey key_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  int peerFd_ = -1;
  std::thread thread_;
};

class KeyReceiver : public crypto::RsaPublicKeyReady {
 public:
  // Copies the key, because with a provider set the pointer refers to a local variable of
  // requestPublicKey().
  void publicKeyReady(crypto::RsaPublicKey* k) override { key = *k; }
  crypto::RsaPublicKey key;
};

// Active only with `RootSecurity` and a coprocess; while active the key
// comes from the coprocess, and a start-up that finds a key already there
// asks for nothing more.
TEST(FeatureRootSecurityTest, TheCoprocessKeyFollowsTheSetting) {
  for (bool generates : {false, true}) {
    SCOPED_TRACE(generates ? "key made" : "key kept");
    KeyCoprocess coprocess(generates);
    score::SFeatureManager mgr;
    auto* keyFeature = new FeatureRsaKeyFile(&mgr);
    auto* feature = new FeatureRootSecurity(&mgr, keyFeature, &coprocess.channel);
    feature->setEnabled(true);
    EXPECT_FALSE(feature->isEnabled()) << "RootSecurity is off by default";
    rootSecurityParam().setParam(true, plat::kPriorityPreference);
    EXPECT_TRUE(feature->isEnabled());

    KeyReceiver got;
    keyFeature->requestPublicKey(&got);
    crypto::RsaPublicKey expected;
    expected = coprocess.key();
    EXPECT_TRUE(got.key.equals(expected));
    keyFeature->serverStarted();
    // The first entry comes from requestPublicKey(), the second from serverStarted(). A reply byte
    // of 1 means a new key was made, so the server fetches the public key again: three entries
    // instead of two.
    std::vector<std::string> asked = {"GetPublicKey", "GeneratePrivateKey"};
    if (generates) asked.emplace_back("GetPublicKey");
    EXPECT_EQ(coprocess.requests(), asked);

    rootSecurityParam().setParam(false, plat::kPriorityPreference);
    EXPECT_FALSE(feature->isEnabled());
    // The parameter outlives the loop pass; without the reset the next pass would fail its check
    // that the feature starts inactive.
    rootSecurityParam().resetToDefault(false);
  }
  // As root (no coprocess channel), never active.
  if (geteuid() == 0) {
    score::SFeatureManager mgr;
    auto* feature = new FeatureRootSecurity(&mgr, nullptr);
    feature->setEnabled(true);
    rootSecurityParam().setParam(true, plat::kPriorityPreference);
    EXPECT_FALSE(feature->isEnabled());
    rootSecurityParam().resetToDefault(false);
  }
}

}  // namespace
}  // namespace smisc
