// The server program with the classic password from a private configuration
// file: what it offers, logging in with the reference viewer, refusing wrong
// passwords and blocking an address that keeps guessing; and the server key
// commands. Every process is started here and stopped by its pid.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/ViewerError.h"

namespace qorSvr {
namespace {

const char* const kPassword = kConfigPassword;

// What the security phase ended with: "ok", or the viewer's error text.
std::string tryLogin(Server& server, const std::string& password) {
  int fd = server.connect();
  if (fd < 0) return "no connection";
  refviewer::Viewer v(fd, true);
  refviewer::ViewerOptions options;
  options.version = {3, 8};
  options.timeoutMs = 30000;
  options.password = password;
  try {
    v.handshake(options);
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  } catch (const plat::Exception& e) {
    return e.str();
  }
}

// A viewer with the whole desktop, logged in with the password, or null.
// A desktop that changes size before the viewer's SetEncodings (the agent's
// picture replacing the placeholder at start) reaches it as a resize.
std::unique_ptr<refviewer::Viewer> desktopViewer(Server& server, const std::string& password) {
  int fd = server.connect();
  if (fd < 0) return nullptr;
  auto v = std::make_unique<refviewer::Viewer>(fd, true);
  refviewer::ViewerOptions options;
  options.timeoutMs = 30000;
  options.password = password;
  try {
    v->handshake(options);
    v->setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize});
    for (auto end = Clock::now() + std::chrono::seconds(60);
         v->framebuffer().width() != kWidth && Clock::now() < end;) {
      v->requestUpdate(false);
      v->readUntilUpdateEnd();
    }
    return v;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "viewer: " << e.what();
  } catch (const plat::Exception& e) {
    ADD_FAILURE() << "viewer: " << e.str();
  }
  return nullptr;
}

class ServePasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  Xvfb x;
};

TEST_F(ServePasswordTest, ClassicPasswordFromAConfigFileLogsInAndSeesTheDesktop) {
  PasswordConfig config;
  Server server(x, {}, freePort(), config.args());
  // A viewer that comes before the agent sees the desktop change size.
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  ASSERT_NE(desktopViewer(server, kPassword), nullptr) << server.run.err();
  // A viewer that knows neither None nor the key types lists what it got:
  // the RSA types first (encryption preferred), then the classic one.
  EXPECT_NE(tryLogin(server, "")
                .find("no supported security type offered "
                      "(13,133,5,129,6,130,2)"),
            std::string::npos)
      << server.run.err();
  std::unique_ptr<refviewer::Viewer> v = desktopViewer(server, kPassword);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->framebuffer().width(), kWidth);
  EXPECT_EQ(v->framebuffer().height(), kHeight);
  // The password is never written to the log.
  EXPECT_EQ(server.run.err().find(kPassword), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);

  // The same key gives the same identity at the next start.
  auto identity = [](const std::string& log) {
    size_t at = log.find("Using new key: ");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  std::string first = identity(server.run.err());
  EXPECT_NE(first.find("(catchphrase \""), std::string::npos) << server.run.err();
  Server again(x, {}, freePort(), config.args());
  ASSERT_TRUE(again.run.waitForStderr("Using new key: ")) << again.run.err();
  EXPECT_EQ(identity(again.run.err()), first);
  EXPECT_EQ(again.terminate(), 0);
}

TEST_F(ServePasswordTest, WrongPasswordsAreRefusedAndFiveInARowBlockTheAddress) {
  PasswordConfig config({"BlacklistTimeout=3"});
  Server server(x, {}, freePort(), config.args());
  // A viewer that comes before the agent sees the desktop change size.
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  ASSERT_NE(desktopViewer(server, kPassword), nullptr) << server.run.err();
  // The classic type compares only the first eight characters.
  for (const char* wrong : {"wrong", "k3y-Of.", "K3y-Of.t", "k3y-Of.T", "x"}) {
    SCOPED_TRACE(wrong);
    std::string got = tryLogin(server, wrong);
    EXPECT_NE(got.find(kBadPasswordText), std::string::npos) << got;
  }
  // Blocked now, even with the right password; the block is logged.
  EXPECT_NE(tryLogin(server, kPassword), "ok");
  EXPECT_TRUE(server.run.waitForStderr("rejecting blacklisted connection: 127.0.0.1", 60))
      << server.run.err();
  // The block ends with the blacklist's time.
  std::string got;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end && got != "ok";
       sleepMs(500))
    got = tryLogin(server, kPassword);
  EXPECT_EQ(got, "ok") << server.run.err();
  EXPECT_EQ(server.terminate(), 0);
}

// The key commands run without a display.
RunProgram& runServer(RunProgram& run, const std::vector<std::string>& args) {
  run.start(KTVQSERVER_PATH, args);
  return run;
}

std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// DER of one INTEGER or SEQUENCE.
std::string derItem(unsigned char tag, const std::string& body) {
  std::string out(1, char(tag));
  size_t n = body.size();
  if (n < 128) {
    out += char(n);
  } else {
    std::string len;
    for (; n; n >>= 8) len.insert(len.begin(), char(n & 0xff));
    out += char(0x80 | len.size());
    out += len;
  }
  return out + body;
}

std::string derInteger(const unsigned char* p, size_t n) {
  while (n > 1 && *p == 0) p++, n--;
  std::string body(reinterpret_cast<const char*>(p), n);
  if (p[0] & 0x80) body.insert(body.begin(), '\0');
  return derItem(0x02, body);
}

TEST(ServerKeyCommands, GenerateKeepsTheKeyAndDumpPrintsAParsableKey) {
  RunProgram home;
  std::string key = home.dir() + "/keys/private.key";
  std::vector<std::string> base = {"RsaPrivateKeyFile=" + key, "RsaModulusBits=1024"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  {
    RunProgram run;
    EXPECT_NE(runServer(run, with({"-dumpPublicKey"})).wait(), 0);
    EXPECT_NE(run.err().find("Public key missing"), std::string::npos) << run.err();
    struct stat st;
    EXPECT_NE(stat(key.c_str(), &st), 0) << "dumping made a key";
  }
  {
    RunProgram run;
    EXPECT_EQ(runServer(run, with({"-generatekeys"})).wait(), 0) << run.err();
  }
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = readFile(key);
  {
    RunProgram run;
    EXPECT_EQ(runServer(run, with({"-generatekeys"})).wait(), 0) << run.err();
    EXPECT_EQ(run.out(), "");
  }
  EXPECT_EQ(readFile(key), first);

  RunProgram dump;
  ASSERT_EQ(runServer(dump, with({"-dumpPublicKey"})).wait(), 0) << dump.err();
  std::string hex = dump.out();
  ASSERT_FALSE(hex.empty());
  ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  // Bit count, then modulus and exponent at the modulus's width.
  std::vector<unsigned char> wire = fromHex(hex);
  ASSERT_GE(wire.size(), 4u);
  size_t bits = size_t(wire[0]) << 24 | size_t(wire[1]) << 16 | size_t(wire[2]) << 8 | wire[3];
  ASSERT_EQ(bits, 1024u);
  ASSERT_EQ(wire.size(), 4 + 2 * bits / 8);
  std::string der =
      derItem(0x30, derInteger(&wire[4], bits / 8) + derInteger(&wire[4 + bits / 8], bits / 8));
  std::string derPath = home.dir() + "/public.der";
  std::ofstream(derPath, std::ios::binary) << der;
  RunProgram openssl;
  openssl.start("/usr/bin/openssl", {"rsa", "-pubin", "-RSAPublicKey_in", "-inform", "DER", "-in",
                                     derPath, "-noout", "-text"});
  EXPECT_EQ(openssl.wait(), 0) << openssl.err();
  EXPECT_NE(openssl.out().find("Public-Key: (1024 bit)"), std::string::npos) << openssl.out();

  {
    RunProgram run;
    EXPECT_EQ(runServer(run, with({"-generatekeys", "force"})).wait(), 0) << run.err();
  }
  EXPECT_NE(readFile(key), first);

  // A key that cannot be written is a failure, not a quiet success.
  RunProgram unwritable;
  EXPECT_NE(runServer(unwritable, {"RsaPrivateKeyFile=/proc/no-such-dir/private.key",
                                   "RsaModulusBits=1024", "-generatekeys"})
                .wait(),
            0);
  EXPECT_NE(unwritable.err().find("Error storing private key"), std::string::npos)
      << unwritable.err();
}

}  // namespace
}  // namespace qorSvr
