/*
 * Runs the SOCKS5 connector against a scripted server that expects given bytes and answers with
 * given replies. One table of exchanges is played twice: once checking the outcome, the peer
 * names, the bytes sent and the log, and once with a report that deletes the connector. Successful
 * exchanges also pass "hello" and "ping" through the tunnel. Two single tests cover a failure
 * while a password question is open and a proxy port where nobody listens. The tests turn the
 * event loop with runUntil until the report has arrived.
 */
#include "kqcore/base/io/Socks5Connector.h"

#include <gtest/gtest.h>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/ProxyError.h"
#include "kqcore/base/io/Socks5TestServer_test.h"

namespace {

using iotest::bytes;
using iotest::Socks5Step;

// Keeps the outcome of a connector and, once connected, what the tunnel
// receives.
class Socks5Outcome : public io::IoConnected, public io::IoHandler {
 public:
  void connected(io::IoConnector*, io::Io* io_) override {
    io = io_;
    done = true;
    // Installed as soon as the connection is handed over, so that tunnel bytes which arrived
    // together with the proxy's reply reach ioReadable.
    io->setHandler(this, true);
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    done = true;
    text = e.str();
    // Other exceptions leave the reason empty, which then differs from each reason in the table.
    if (auto* pe = dynamic_cast<const io::ProxyError*>(&e)) reason = pe->reason();
  }
  void ioReadable(io::Io* from) override {
    // The greeting may come in pieces, so the bytes add up in data across calls. The checkpoint
    // after each one marks it as consumed.
    while (from->in->check(false, 1)) {
      data.push_back(char(from->in->readU8()));
      from->in->setCheckpoint();
    }
  }

  bool done = false;
  io::Io* io = nullptr;
  std::string reason;
  std::string text;
  std::string data;
};

// A success reply with an IPv4 bound address. Rows append "hello" to it to have tunnel data arrive
// in the same piece.
const std::string kBoundIpv4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
const std::string kGreeting = bytes({5, 1, 0});
// Expected when credentials or a prompt are given, and on the second connection; otherwise the
// connector sends the shorter greeting above.
const std::string kGreetingAuth = bytes({5, 2, 2, 0});

// One row of the table. A step with its flag set begins a new connection; its two strings are what
// the client must send and what the server answers.
struct Socks5Case {
  const char* name;
  std::string user;
  std::string password;
  std::string host;
  int port;
  std::vector<Socks5Step> steps;
  const char* reason;       // null: the tunnel comes up
  const char* description;  // a part of the error text, or null
  bool byteByByte = false;
};

// GoogleTest finds this function by its name and prints the row's name instead of the raw bytes of
// the struct.
void PrintTo(const Socks5Case& c, std::ostream* os) {
  *os << c.name;
}

// The numbers in the scripts follow from the inputs: 5 and 6 are the lengths of "alice" and
// "s3cret", 11 that of "example.com". Port 443 is 1, 0xBB and port 5900 is 0x17, 0x0C.
std::vector<Socks5Case> socks5Cases() {
  // Longer than the 255 bytes that a one-byte length can describe.
  const std::string longName(300, 'h');
  // In the "NotSent" rows the script stops right after the method choice, so a single byte of the
  // overlong field would show up as a difference in what the server received.
  return {
      {"NoAuthIpv4RepliesByteByByte",
       "",
       "",
       "192.0.2.5",
       5900,
       {{true, kGreeting, bytes({5, 0})},
        {false, bytes({5, 1, 0, 1, 0xC0, 0, 2, 5, 0x17, 0x0C}), kBoundIpv4 + "hello"},
        {false, "ping", ""}},
       nullptr,
       nullptr,
       true},
      {"UserPassHostName",
       "alice",
       "s3cret",
       "example.com",
       443,
       {{true, kGreetingAuth, bytes({5, 2})},
        {false, bytes({1, 5}) + "alice" + bytes({6}) + "s3cret", bytes({1, 0})},
        {false, bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB}), kBoundIpv4 + "hello"},
        {false, "ping", ""}},
       nullptr,
       nullptr},
      {"UserPassRefused",
       "alice",
       "s3cret",
       "192.0.2.5",
       5900,
       {{true, kGreetingAuth, bytes({5, 2})},
        {false, bytes({1, 5}) + "alice" + bytes({6}) + "s3cret", bytes({1, 1})}},
       io::ProxyError::kAuthenticationFailed,
       nullptr},
      {"ConnectRefused",
       "",
       "",
       "192.0.2.5",
       5900,
       {{true, kGreeting, bytes({5, 0})},
        {false, bytes({5, 1, 0, 1, 0xC0, 0, 2, 5, 0x17, 0x0C}),
         bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
       io::ProxyError::kConnectFailed,
       nullptr},
      {"DomainBoundAddressIpv6Target",
       "",
       "",
       "[2001:db8::1]",
       80,
       {{true, kGreeting, bytes({5, 0})},
        {false, bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
         bytes({5, 0, 0, 3, 9}) + "proxy.lan" + bytes({0x1f, 0x90}) + "hello"},
        {false, "ping", ""}},
       nullptr,
       nullptr},
      {"UserTooLongNotSent",
       std::string(256, 'u'),
       "s3cret",
       "192.0.2.5",
       5900,
       {{true, kGreetingAuth, bytes({5, 2})}},
       io::ProxyError::kAuthenticationFailed,
       "Username too long"},
      {"PasswordTooLongNotSent",
       "alice",
       std::string(300, 'p'),
       "192.0.2.5",
       5900,
       {{true, kGreetingAuth, bytes({5, 2})}},
       io::ProxyError::kAuthenticationFailed,
       "Password too long"},
      {"HostNameTooLongNotSent",
       "",
       "",
       longName,
       80,
       {{true, kGreeting, bytes({5, 0})}},
       io::ProxyError::kConnectionError,
       "Host name too long"},
      {"PasswordRequired",
       "",
       "",
       "192.0.2.5",
       5900,
       {{true, kGreeting, bytes({5, 2})}},
       io::ProxyError::kAuthenticationRequired,
       "UserPass authentication selected by proxy but no password supplied"},
      {"SecondConnectionOffersAuth",
       "",
       "",
       "192.0.2.5",
       5900,
       {{true, kGreeting, bytes({5, 0xff})}, {true, kGreetingAuth, bytes({5, 0xff})}},
       io::ProxyError::kAuthenticationUnsupported,
       nullptr},
      {"BadVersion",
       "",
       "",
       "192.0.2.5",
       5900,
       {{true, kGreeting, bytes({4, 0})}},
       io::ProxyError::kBadProtocol,
       nullptr},
  };
}

class Socks5ConnectorTest : public testing::TestWithParam<Socks5Case> {};

// Every scripted reply that opens a tunnel carries "hello"; "ping" goes back.
void useTunnel(io::FdSelectManager& mgr, Socks5Outcome& out) {
  // A failed ASSERT returns from this helper only; the calling test goes on with its own checks.
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return out.data.size() >= 5; }));
  EXPECT_EQ(out.data, "hello");
  out.io->out->writeBytes("ping", 4);
  out.io->out->flush();
  out.io->shutdown(true, false);
}

TEST_P(Socks5ConnectorTest, PlaysTheExchange) {
  const Socks5Case& tc = GetParam();
  // Collects the log output of the exchange, which is searched for the password at the end.
  iotest::ScopedLog log("*:iotest:110");
  io::FdSelectManager mgr;
  iotest::Socks5TestServer server;
  server.run(tc.steps, tc.byteByByte);
  Socks5Outcome out;
  {
    // Lives only in this block, so the connector is gone before the test waits for the server to
    // finish.
    io::Socks5Connector c(tc.host.c_str(), tc.port, server.endpoint().c_str(), nullptr, nullptr);
    EXPECT_EQ(std::string(c.connectionType(false).c_str()),
              "Direct TCP via SOCKS5 proxy " + server.endpoint());
    // Has to come before start, because the greeting already depends on whether there are
    // credentials.
    if (!tc.user.empty()) c.setProxyCredentials(tc.user.c_str(), tc.password.c_str());
    c.start(&out);
    ASSERT_TRUE(iotest::runUntil(mgr, [&] { return out.done; }));

    if (tc.reason) {
      EXPECT_EQ(out.io, nullptr);
      EXPECT_EQ(out.reason, tc.reason) << out.text;
      if (tc.description) {
        EXPECT_NE(out.text.find(tc.description), std::string::npos) << out.text;
      }
    } else {
      ASSERT_NE(out.io, nullptr) << out.text;
      // The peer must be the target, not the proxy that the socket is really connected to. For
      // "[2001:db8::1]" the address is expected without its brackets.
      plat::String host = io::unbracketHost(tc.host.c_str());
      plat::String target = io::formatEndpoint(host, tc.port, -1, -1);
      EXPECT_STREQ(out.io->peerEndpoint(), target.c_str());
      EXPECT_STREQ(out.io->peerAddress(), host.c_str());
      // The proxy is on loopback; the tunnel's far end is not.
      EXPECT_FALSE(out.io->hasFlag("secureTransport"));
      // Bytes that came with the reply belong to the tunnel.
      useTunnel(mgr, out);
    }
  }
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return server.done(); }));
  server.join();

  // Exactly what the script expected, nothing more.
  std::vector<std::string> expected;
  // Joins the steps of one connection into one string and begins a new string at each accept. The
  // row with a second connection gives two strings, the short greeting and the longer one; the
  // password rows give one string with all messages in a row.
  for (size_t i = 0; i < tc.steps.size(); i++) {
    if (i == 0 || tc.steps[i].accept) expected.emplace_back();
    expected.back() += tc.steps[i].expect;
  }
  EXPECT_EQ(server.received(), expected);

  // Neither a successful nor a failed login may leave the password in a log line. Rows without one
  // are left out, as an empty string is found in each line.
  if (!tc.password.empty()) {
    for (auto& line : iotest::CaptureDest::instance().lines())
      EXPECT_EQ(line.text.find(tc.password), std::string::npos) << line.text;
  }
}

// The same exchanges with a report that deletes the connector at once:
// nothing of it may be touched afterwards (ASan).
TEST_P(Socks5ConnectorTest, ReportMayDeleteTheConnector) {
  const Socks5Case& tc = GetParam();
  io::FdSelectManager mgr;
  iotest::Socks5TestServer server;
  server.run(tc.steps, tc.byteByByte);
  // Deletes the connector first and only then records the outcome. The connection and the
  // exception therefore have to outlive the connector, since both are used after the delete.
  struct Deleting : Socks5Outcome {
    void connected(io::IoConnector* c, io::Io* io_) override {
      EXPECT_EQ(c, connector);
      delete connector;
      connector = nullptr;
      // The pointer is dangling by now, but the base class ignores this argument.
      Socks5Outcome::connected(c, io_);
    }
    void connectFailed(io::IoConnector* c, const plat::Exception& e) override {
      EXPECT_EQ(c, connector);
      delete connector;
      connector = nullptr;
      Socks5Outcome::connectFailed(c, e);
    }
    io::IoConnector* connector = nullptr;
  } out;
  auto* c = new io::Socks5Connector(tc.host.c_str(), tc.port, server.endpoint().c_str(), nullptr,
                                    nullptr);
  if (!tc.user.empty()) c->setProxyCredentials(tc.user.c_str(), tc.password.c_str());
  // Set before start, so the report finds the pointer however early it comes.
  out.connector = c;
  c->start(&out);
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return out.done; }));
  EXPECT_EQ(out.connector, nullptr);
  // A connection must be there exactly when the row expects no error.
  EXPECT_EQ(out.io != nullptr, tc.reason == nullptr) << out.text;
  if (out.io) useTunnel(mgr, out);
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return server.done(); }));
  server.join();
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, Socks5ConnectorTest, testing::ValuesIn(socks5Cases()),
                         [](const testing::TestParamInfo<Socks5Case>& info) {
                           return std::string(info.param.name);
                         });

// Keeps the one open question.
class FakePrompt : public io::ProxyPasswdPrompt {
 public:
  // Records who asked and never answers by itself, so the question stays open until the test acts
  // or the connector cancels it.
  void ask(bool, bool, const char*, Callback* cb) override { open = cb; }
  void cancel(Callback* cb) override {
    // Only the asker can withdraw its own question.
    if (open == cb) open = nullptr;
  }
  Callback* open = nullptr;
};

// The attempt fails while the user is being asked: the question is
// withdrawn, so a late answer cannot restart the protocol and bring a second
// report.
TEST(Socks5ConnectorTest, FailureWhileAskingWithdrawsTheQuestion) {
  io::FdSelectManager mgr;
  iotest::Socks5TestServer server;
  // Data nobody asked for while the prompt is open.
  server.run({{true, kGreetingAuth, bytes({5, 2})}, {false, "", "x"}});
  // Declared before the connector and so destroyed after it, because the connector's destructor
  // may still call cancel. Passing it is also what makes the greeting offer username/password
  // without credentials.
  FakePrompt prompt;
  int reports = 0;
  struct Counting : Socks5Outcome {
    void connectFailed(io::IoConnector* c, const plat::Exception& e) override {
      (*reports)++;
      Socks5Outcome::connectFailed(c, e);
    }
    int* reports;
  } out;
  // The override writes through this pointer, so it must be set before the connector starts.
  out.reports = &reports;
  io::Socks5Connector c("192.0.2.5", 5900, server.endpoint().c_str(), nullptr, &prompt);
  c.start(&out);
  // The "x" arrives in the waiting state, which treats it as unexpected data and fails the
  // attempt.
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return out.done; }));
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(prompt.open, nullptr);
  // Not entered when the question was withdrawn. If it is still open, a late answer is given and
  // the loop runs 5 seconds past the protocol timeout, long enough for a second report to appear.
  if (prompt.open) {
    prompt.open->passwordProvided("alice", "s3cret");
    iotest::runUntil(
        mgr, [&] { return reports > 1; }, io::ProxyTcpConnector::kProtocolTimeoutMs + 5000);
  }
  EXPECT_EQ(reports, 1) << out.text;
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return server.done(); }));
  server.join();
}

TEST(Socks5ConnectorTest, NoProxyListeningIsBadConnection) {
  io::FdSelectManager mgr;
  // A port that was free a moment ago.
  int port;
  {
    // The server object takes a port and gives it up at the end of this block, which leaves a port
    // number with no listener.
    iotest::Socks5TestServer probe;
    port = probe.port();
  }
  std::string endpoint = "127.0.0.1::" + std::to_string(port);
  io::Socks5Connector c("192.0.2.5", 5900, endpoint.c_str(), nullptr, nullptr);
  Socks5Outcome out;
  c.start(&out);
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return out.done; }));
  // Not reaching the proxy has its own reason, apart from kConnectFailed, which stands for a proxy
  // that could not reach the target.
  EXPECT_EQ(out.reason, io::ProxyError::kBadConnection);
}

}  // namespace
