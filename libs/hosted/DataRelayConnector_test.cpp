/*
 * Checks the relay connector against a fake relay on the loopback interface, with timers driven by
 * a test clock. Each test hands the relay a JSON map from session id to behaviour, starts a
 * connector for one of those sessions and runs the loop until a report arrives. The outcome is
 * then read from three places: the recorded reports, the relay's own log, whose lines carry the
 * connection's number, and the captured debug log. Several tests destroy the connector inside its
 * report, which the connector must survive.
 */
#include "libs/hosted/DataRelayConnector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "libs/hosted/DataRelayTestUtil_test.h"

namespace hosted {
namespace {

using test::FakeRelay;

class DataRelayConnectorTest : public test::RelayLoopTest {};

// A loopback port nobody listens on.
int closedPort() {
  // The port in the address stays 0, so bind lets the system choose a free one. getsockname reads
  // the choice, and since listen is not called, a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(DataRelayConnectorTest, JoinsAnswersTheChallengeAndHandsOverTheStream) {
  // Captures the connector's debug lines, which the end of this test counts.
  iotest::ScopedLog log("DataRelay:iotest:100");
  // "ABC" comes in the segment of START_TRANSFER; afterwards the relay
  // echoes what the client sends.
  FakeRelay relay(R"({"echo": {"secret": "s3cret", "solo": true, "after_start": "414243"}})");
  ASSERT_TRUE(relay.ok());
  start(relay.port(), "echo", "s3cret");
  // Never from inside start.
  EXPECT_EQ(reports.total(), 0);
  ASSERT_TRUE(waitForReport());
  ASSERT_EQ(reports.connects, 1) << reports.error;
  // Entry 0 is the accept line, so the greeting must be the first thing the relay notes after it.
  EXPECT_EQ(relay.log()[1], "greeting 1 ok");
  EXPECT_EQ(relay.count("session 1 echo"), 1);
  EXPECT_EQ(relay.count("answer 1 ok"), 1);
  EXPECT_TRUE(logged(relay, "ack 1"));

  io::Io* stream = reports.io;
  // The bytes behind START_TRANSFER wait in the stream for its new owner.
  ASSERT_GE(stream->in->nUnread(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->in->getPtr()), 3), "ABC");
  test::Collector app;
  stream->setHandler(&app, true);
  stream->out->writeBytes("ping", 4);
  stream->out->flush();
  // Seven bytes are the 3 that were waiting plus the 4 of the echoed "ping".
  ASSERT_TRUE(runUntil([&] { return app.got.size() >= 7; }));
  EXPECT_EQ(app.got, "ABCping");
  // The collector is a local, while the fixture shuts the stream down later, so it must be
  // detached before it goes out of scope.
  stream->setHandler(nullptr, false);

  auto& lines = iotest::CaptureDest::instance();
  EXPECT_EQ(lines.count("DataRelay", "Underlying <unknown method> connection established"), 1);
  EXPECT_EQ(lines.count("DataRelay", "received CHALLENGE"), 1);
  EXPECT_EQ(lines.count("DataRelay", "received START_TRANSFER"), 1);
}

// Covers the path where readMessage runs out of input and starts over. The challenge alone is 3 +
// 40 = 43 segments, so a reader that lost its place between calls would misread the header or
// answer wrongly.
TEST_F(DataRelayConnectorTest, ReadsMessagesSplitAcrossSegments) {
  // Every byte the relay sends is a segment of its own.
  FakeRelay relay(R"({"slow": {"secret": "k", "solo": true, "split": 1, "split_delay": 0.01,
                               "challenge_len": 40, "after_start": "7a7a"}})");
  ASSERT_TRUE(relay.ok());
  start(relay.port(), "slow", "k");
  ASSERT_TRUE(waitForReport());
  ASSERT_EQ(reports.connects, 1) << reports.error;
  EXPECT_EQ(relay.count("answer 1 ok"), 1);
  test::Collector app;
  reports.io->setHandler(&app, true);
  ASSERT_TRUE(runUntil([&] { return app.got.size() >= 2; }));
  // The hex 7a7a of after_start is "zz".
  EXPECT_EQ(app.got, "zz");
  reports.io->setHandler(nullptr, false);
}

// Goes through the four known reason codes and two unknown ones, 7 and 255, the latter being the
// highest a one-byte payload can hold. "known" is refused for its wrong secret and "unknown"
// because the relay has no such session.
TEST_F(DataRelayConnectorTest, EachRefusalGivesItsText) {
  iotest::ScopedLog log("DataRelay:iotest:100");
  FakeRelay relay(R"({
    "known": {"secret": "right"},
    "invalid": {"secret": "x", "fail": 0},
    "slowpeer": {"secret": "x", "peer_timeout": 0.1},
    "afteranswer": {"secret": "x", "fail": 3, "fail_at": "answer"},
    "seven": {"secret": "x", "fail": 7},
    "top": {"secret": "x", "fail": 255}})");
  ASSERT_TRUE(relay.ok());
  struct Case {
    const char* session;
    const char* secret;
    const char* text;
  };
  const Case cases[] = {
      {"known", "wrong", "Session rejected: Invalid response to challenge"},
      {"unknown", "x", "Session rejected: Unknown session Id"},
      {"invalid", "x", "Session rejected: Invalid message"},
      {"slowpeer", "x", "Session rejected: Timeout waiting for peer"},
      {"afteranswer", "x", "Session rejected: Timeout waiting for peer"},
      {"seven", "x", "Session rejected: unknown reason 7"},
      {"top", "x", "Session rejected: unknown reason 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    // Each case expects exactly one FAILED line, so lines from the case before must go.
    iotest::CaptureDest::instance().clear();
    // Fresh reports also drop the onReport callback, which is why destroyInCallback has to come
    // after this line in each round.
    reports = test::Reports();
    // The report comes from the stream's read: the callback may end the
    // connector there.
    destroyInCallback();
    start(relay.port(), c.session, c.secret);
    ASSERT_TRUE(waitForReport());
    EXPECT_EQ(reports.failures, 1);
    EXPECT_EQ(reports.error, c.text);
    // Set only when the error is a DataRelayException, the type kept for refusals by the relay.
    EXPECT_TRUE(reports.rejected);
    EXPECT_FALSE(connector);
    EXPECT_EQ(iotest::CaptureDest::instance().count(
                  "DataRelay", (std::string("received FAILED: ") + c.text).c_str()),
              1);
  }
}

TEST_F(DataRelayConnectorTest, MessagesTheRelayMayNotSendFailTheConnector) {
  // Read as 81 (CHALLENGE), 00 (version), 09 (length). Ten bytes follow, but the length byte
  // decides, and 9 is below kMinChallenge. The next string differs only in 0a, a length of 10, and
  // is accepted.
  const std::string challenge9 = "81000900112233445566778899";
  const std::string challenge = "81000a00112233445566778899";
  struct Case {
    const char* name;
    std::string script;
    const char* error;
  };
  // Scripts are raw messages in hex: 80 is FAILED, 82 KEEP_ALIVE_ACK and 83 START_TRANSFER. 84 is
  // no known type, and 02 is KEEP_ALIVE, which only the client sends. Cases about a later message
  // send the valid challenge first, so that the failure comes from the message under test.
  const Case cases[] = {
      {"nine-byte challenge", "[\"" + challenge9 + "\"]", "Server protocol error"},
      {"second challenge", "[\"" + challenge + "\", \"" + challenge + "\"]",
       "Server protocol error"},
      {"start before challenge", R"(["830000"])", "Server protocol error"},
      {"keep-alive ack with payload", "[\"" + challenge + "\", \"82000100\"]",
       "Server protocol error"},
      {"empty FAILED", R"(["800000"])", "Server protocol error"},
      {"two-byte FAILED", R"(["8000020102"])", "Server protocol error"},
      {"start with payload", "[\"" + challenge + "\", \"83000101\"]", "Server protocol error"},
      {"unknown relay type", R"(["840000"])", "Server protocol error"},
      {"client type from the relay", R"(["020000"])", "Server protocol error"},
      {"version 1", R"(["81010a00112233445566778899"])", "Unsupported protocol version"},
  };
  // Builds one map with sessions s0, s1 and so on, numbered like the cases, and adds "closes",
  // which sends nothing and ends the stream.
  std::string sessions = "{";
  for (size_t i = 0; i < std::size(cases); i++)
    sessions +=
        (i ? ", \"s" : "\"s") + std::to_string(i) + "\": {\"script\": " + cases[i].script + "}";
  sessions += ", \"closes\": {\"script\": [], \"then\": \"close\"}}";
  FakeRelay relay(sessions);
  ASSERT_TRUE(relay.ok());
  // The bound is inclusive: the extra round past the last case runs the "closes" session.
  for (size_t i = 0; i <= std::size(cases); i++) {
    bool closes = i == std::size(cases);
    SCOPED_TRACE(closes ? "relay closes" : cases[i].name);
    reports = test::Reports();
    start(relay.port(), closes ? "closes" : "s" + std::to_string(i), "x");
    ASSERT_TRUE(waitForReport());
    EXPECT_EQ(reports.failures, 1);
    EXPECT_EQ(reports.error, closes ? "Data-Relay ioShutdown" : cases[i].error);
    // Protocol faults and a closed stream must not look like a refusal.
    EXPECT_FALSE(reports.rejected);
    // Both timers stopped with the failure.
    advanceMs(30000);
    // Thirty seconds would cover six keep-alive periods; a timer left running could report again.
    EXPECT_EQ(reports.total(), 1);
  }
}

// ioReadable has to loop until the start is handled. If it returned after the challenge, the ack
// and the start would sit in the buffer with no new input to trigger another call.
TEST_F(DataRelayConnectorTest, MessagesInOneSegmentAndBytesBehindTheStart) {
  // A 10-byte challenge, a keep-alive ack, the start and application bytes,
  // all in one send: no further input arrives to wake the reader.
  FakeRelay relay(R"({"burst": {"script": ["81000a00112233445566778899820000830000616263"]}})");
  ASSERT_TRUE(relay.ok());
  start(relay.port(), "burst", "x");
  ASSERT_TRUE(waitForReport());
  ASSERT_EQ(reports.connects, 1) << reports.error;
  // The numbers are connection, message type and payload length: type 1 is the challenge response
  // with its 20-byte digest, type 3 the empty START_TRANSFER acknowledgement.
  EXPECT_TRUE(logged(relay, "message 1 1 20"));
  EXPECT_TRUE(logged(relay, "message 1 3 0"));
  ASSERT_EQ(reports.io->in->nUnread(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reports.io->in->getPtr()), 3), "abc");
}

// Tests both sides of the one-byte length limit: 256 bytes fail and 255 pass.
TEST_F(DataRelayConnectorTest, SessionIdLengthLimit) {
  const std::string longest(255, 'L');
  FakeRelay relay("{\"" + longest + "\": {\"secret\": \"k\", \"solo\": true}}");
  ASSERT_TRUE(relay.ok());

  // One byte more cannot be named: refused before any connection is made,
  // and still not from inside start.
  start(relay.port(), longest + "L", "k");
  EXPECT_EQ(reports.total(), 0);
  ASSERT_TRUE(waitForReport());
  EXPECT_EQ(reports.failures, 1);
  EXPECT_EQ(reports.error, std::string("Data-Relay session id too long (256 bytes, at most 255)"));

  // 255 bytes go in one message; the relay's first connection is this one.
  reports = test::Reports();
  start(relay.port(), longest, "k");
  ASSERT_TRUE(waitForReport());
  ASSERT_EQ(reports.connects, 1) << reports.error;
  // The relay numbers this connection 1, which shows that the refused start before it did not
  // reach the relay.
  EXPECT_EQ(relay.log().front(), "accept 1");
  EXPECT_EQ(relay.count("session 1 " + longest), 1);
  EXPECT_EQ(relay.count("answer 1 ok"), 1);
}

// Steps the clock to one millisecond before each keep-alive is due and then onto it, so both an
// early and a late one would show.
TEST_F(DataRelayConnectorTest, KeepAlivesEveryFiveSecondsWhileWaiting) {
  iotest::ScopedLog log("DataRelay:iotest:100");
  FakeRelay relay(
      R"({"lonely": {"secret": "k"}, "mute": {"secret": "k", "no_keepalive_ack": true}})");
  ASSERT_TRUE(relay.ok());
  // No peer-join limit: the connector waits as long as it takes.
  start(relay.port(), "lonely", "k");
  ASSERT_TRUE(logged(relay, "answer 1 ok"));
  // Lets real time pass while the test clock stands still, so pending socket work is done without
  // bringing any timer closer.
  settle();
  for (int i = 1; i <= 3; i++) {
    advanceMs(4999);
    settle(50);
    // At 4999 ms into period i only the keep-alives of the earlier periods, i - 1 of them, may
    // have gone out.
    EXPECT_EQ(relay.count("keepalive 1"), i - 1);
    advanceMs(1);
    ASSERT_TRUE(logged(relay, "keepalive 1", i));
  }
  ASSERT_TRUE(runUntil([] {
    return iotest::CaptureDest::instance().count("DataRelay", "received KEEP_ALIVE_ACK") == 3;
  }));
  // A whole hour on the test clock brings no report, since the default limit of -1 leaves the
  // peer-join timer stopped.
  advanceMs(3600 * 1000);
  EXPECT_EQ(reports.total(), 0);

  // Acknowledgements are not awaited.
  connector.reset();
  start(relay.port(), "mute", "k");
  ASSERT_TRUE(logged(relay, "answer 2 ok"));
  settle();
  for (int i = 1; i <= 3; i++) {
    advanceMs(5000);
    ASSERT_TRUE(logged(relay, "keepalive 2", i));
  }
  EXPECT_EQ(reports.total(), 0);
  // An abandoned connector closes its stream.
  connector.reset();
  EXPECT_TRUE(loggedPrefix(relay, "closed 2 "));
}

// The limit of 10000 ms is checked at 9999 ms, with no report yet, and at 10000 ms, when the
// failure comes straight from the timer.
TEST_F(DataRelayConnectorTest, PeerJoinTimeOut) {
  FakeRelay relay(R"({"lonely": {"secret": "k"}, "echo": {"secret": "k", "solo": true}})");
  ASSERT_TRUE(relay.ok());
  start(relay.port(), "lonely", "k", 10000);
  ASSERT_TRUE(logged(relay, "answer 1 ok"));
  settle();
  advanceMs(9999);
  settle(50);
  EXPECT_EQ(reports.total(), 0);
  // From the timer: the callback may end the connector there.
  destroyInCallback();
  advanceMs(1);
  EXPECT_EQ(reports.failures, 1);
  EXPECT_EQ(reports.error, "Peer did not join Data-Relay session");
  EXPECT_FALSE(connector);
  EXPECT_TRUE(loggedPrefix(relay, "closed 1 "));

  // Once handed over, the limit is over: no second report.
  reports = test::Reports();
  // The connector stays alive after this handover, so a peer-join timer still running would fire
  // within the 20000 ms added below and raise the total to 2.
  start(relay.port(), "echo", "k", 10000);
  ASSERT_TRUE(waitForReport());
  ASSERT_EQ(reports.connects, 1) << reports.error;
  advanceMs(20000);
  EXPECT_EQ(reports.total(), 1);
}

// Destroys the connector inside reports from different call paths: the underlying connector's
// failure, the start, a stream read and the handover. Touching a member after any of these reports
// would be a use of freed memory.
TEST_F(DataRelayConnectorTest, DestroyedInsideEveryReport) {
  FakeRelay relay(R"({"echo": {"secret": "k", "solo": true},
                      "closes": {"script": [], "then": "close"}})");
  ASSERT_TRUE(relay.ok());
  struct Case {
    const char* name;
    int port;
    std::string session;
    const char* error;
  };
  const Case failures[] = {
      // The underlying connector's failure, passed on unchanged.
      {"no relay", closedPort(), "echo", "connect: Connection refused"},
      // From the start timer.
      {"long id", relay.port(), std::string(300, 'x'), "Data-Relay session id too long"},
      // From the stream's read.
      {"relay closes", relay.port(), "closes", "Data-Relay ioShutdown"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    reports = test::Reports();
    destroyInCallback();
    start(c.port, c.session, "k");
    ASSERT_TRUE(waitForReport());
    EXPECT_EQ(reports.failures, 1);
    // Searches for a part of the text because the long-id message goes on with the lengths, here
    // 300 and 255.
    EXPECT_NE(reports.error.find(c.error), std::string::npos) << reports.error;
    EXPECT_FALSE(reports.rejected);
    EXPECT_FALSE(connector);
  }

  // The handover.
  reports = test::Reports();
  destroyInCallback();
  start(relay.port(), "echo", "k");
  ASSERT_TRUE(waitForReport());
  ASSERT_EQ(reports.connects, 1) << reports.error;
  // The connector is gone, yet the stream must still work: handOver gave up its pointer first, so
  // the destructor had nothing to shut down. The echo below proves it.
  EXPECT_FALSE(connector);
  test::Collector app;
  reports.io->setHandler(&app, true);
  reports.io->out->writeBytes("still mine", 10);
  reports.io->out->flush();
  ASSERT_TRUE(runUntil([&] { return app.got == "still mine"; }));
  reports.io->setHandler(nullptr, false);
}

}  // namespace
}  // namespace hosted
