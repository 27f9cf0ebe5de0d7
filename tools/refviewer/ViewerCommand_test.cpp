/*
 * Checks how the viewer command reads its options and what its runs print, save and send. The
 * parsing tests fill a command from an argument list and look at its fields or at the error text.
 * The run tests first queue the server's whole side of the stream, then call the command on the
 * same thread and read its exit code and output. Where the sent bytes matter they are fetched
 * afterwards and compared from the end backwards. One test gives no socket, so that the command
 * has to connect by itself.
 */
#include "tools/refviewer/ViewerCommand.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/ScriptedServer_test.h"

namespace refviewer {
namespace {

// The list comes by value, so putting the program name in front, where argv has it, leaves the
// caller's table of cases unchanged.
bool parse(std::vector<const char*> args, ViewerCommand* command, std::string* error) {
  args.insert(args.begin(), "refviewer");
  return command->parse(int(args.size()), args.data(), error);
}

TEST(ViewerCommand, ParsesItsOptions) {
  ViewerCommand c;
  std::string error;
  ASSERT_TRUE(parse(
      {"-version",    "3.7",     "-format",       "rgb565be", "-encodings", "raw,Hextile,-239",
       "-updates",    "3",       "-ppm",          "out.ppm",  "-key",       "0xff0d",
       "-keydown",    "0xffe1",  "-key",          "a",        "-keyup",     "0xffe1",
       "-pointer",    "10,20,1", "-timeout",      "1500",     "-cuttext",   "hello",
       "-cuttextout", "cut.txt", "localhost:5901"},
      &c, &error))
      << error;
  EXPECT_EQ(c.options.version, (Version{3, 7}));
  ASSERT_TRUE(c.format.has_value());
  EXPECT_EQ(c.format->bpp, 16);
  EXPECT_TRUE(c.format->bigEndian);
  // Names give their encoding number whatever their case, a bare number such as -239 is kept as it
  // is, and the order of the list stays.
  EXPECT_EQ(c.encodings, (std::vector<int>{0, 5, -239}));
  EXPECT_EQ(c.updates, 3);
  EXPECT_EQ(c.ppmFile, "out.ppm");
  // The three key options fill one list in command-line order, -key as a press and a release. So
  // 0xffe1 goes down before 'a' is typed and comes up after it.
  EXPECT_EQ(c.keys, (std::vector<KeyInput>{{0xff0d, true},
                                           {0xff0d, false},
                                           {0xffe1, true},
                                           {'a', true},
                                           {'a', false},
                                           {0xffe1, false}}));
  ASSERT_TRUE(c.pointer.has_value());
  EXPECT_EQ(c.pointer->y, 20);
  EXPECT_EQ(c.options.timeoutMs, 1500);
  EXPECT_EQ(c.cutText, "hello");
  EXPECT_EQ(c.cutTextFile, "cut.txt");
  EXPECT_EQ(c.target, "localhost:5901");
}

TEST(ViewerCommand, Protocol50NeedsTheLayerOfTheProgram) {
  ViewerCommand c;
  std::string error;
  EXPECT_FALSE(c.interactive->active());
  // Parsing accepts 5.0 although no layer factory is set; only run() refuses it, below.
  ASSERT_TRUE(
      parse({"-proto", "5.0", "-suite", "RA4b_256", "-user", "bob", "-itanswer", "code:n=123",
             "-itchunk", "4", "-pubkey", "k.pem", "-pubkeycert", "c.pem", "h:1"},
            &c, &error))
      << error;
  // Answers given: method 2 is preferred when offered.
  EXPECT_TRUE(c.interactive->active());
  EXPECT_TRUE(c.proto5);
  EXPECT_EQ(c.suite, "RA4b_256");
  EXPECT_EQ(c.userName, "bob");
  EXPECT_EQ(c.pubkeyFile, "k.pem");
  EXPECT_EQ(c.pubkeyCertFile, "c.pem");
  // Without a layer factory the run ends before anything is written.
  ScriptedServer server;
  // One stream is written by the run and then read back here, so it has to be rewound in between.
  std::FILE* err = tmpfile();
  EXPECT_EQ(c.run(server.release(), stdout, err), 1);
  std::rewind(err);
  // Zeroed, so the search below has a valid string even when nothing could be read.
  char text[200] = {};
  EXPECT_NE(std::fgets(text, sizeof text, err), nullptr);
  EXPECT_NE(std::string(text).find("has no 5.0"), std::string::npos) << text;
  std::fclose(err);
}

TEST(ViewerCommand, RefusesBadCommandLines) {
  // Each line has a single thing to refuse: 0x100000000 is one more than 32 bits hold,
  // "raw,,hextile" has an empty item, "h:2" is a second target, and the last line ends where -ppm
  // needs its value.
  std::vector<std::vector<const char*>> cases = {
      {},
      {"-version", "4.0", "h:1"},
      {"-format", "rgb9", "h:1"},
      {"-encodings", "raw,,hextile", "h:1"},
      {"-encodings", "nosuch", "h:1"},
      {"-updates", "-1", "h:1"},
      {"-fullupdates", "2", "h:1"},
      {"-pointer", "1,2", "h:1"},
      {"-keydown", "0x100000000", "h:1"},
      {"-timeout", "0", "h:1"},
      {"-idle", "0", "h:1"},
      {"-bogus", "1", "h:1"},
      {"-proto", "4.1", "h:1"},
      {"-proto", "5.0", "-suite", "", "h:1"},
      {"-itanswer", "=x", "h:1"},
      {"-itanswer", "a:n=x", "h:1"},
      {"-itchunk", "0", "h:1"},
      {"-itscript", "/nonexistent/script", "h:1"},
      {"h:1", "h:2"},
      {"h:1", "-ppm"},
  };
  // Command and error are new for each case, so a non-empty error comes from this very parse. The
  // empty case has no args[0] to print.
  for (const auto& args : cases) {
    ViewerCommand c;
    std::string error;
    EXPECT_FALSE(parse(args, &c, &error)) << (args.empty() ? "(none)" : args[0]);
    EXPECT_FALSE(error.empty());
  }
}

// Runs the command against the scripted server; returns its exit code and
// what it printed.
struct RunResult {
  int code;
  std::string out, err;
};

// The run blocks the calling thread, so whatever the server is to say must have been sent before
// this call; nothing can answer the viewer midway.
RunResult runAgainst(ScriptedServer& server, const ViewerCommand& c) {
  char* outBuf = nullptr;
  char* errBuf = nullptr;
  size_t outLen = 0, errLen = 0;
  FILE* out = open_memstream(&outBuf, &outLen);
  FILE* err = open_memstream(&errBuf, &errLen);
  int code = c.run(server.release(), out, err);
  // The buffers of open_memstream are only sure to be set and complete after a flush or close, so
  // both streams are closed before the strings are made. The strings are copies, which lets the
  // buffers be freed.
  fclose(out);
  fclose(err);
  RunResult r{code, outBuf, errBuf};
  free(outBuf);
  free(errBuf);
  return r;
}

Wire msg(const Wire& body) {
  return Wire().frame(body);
}

// The version line, the security list (one type, 1 for None) and the result 0 go out unframed;
// framing begins with the message after them, which gives the 2x1 size and the desktop name.
Wire greeting() {
  return Wire()
      .text("RFB 004.001\n")
      .u8(1)
      .u8(1)
      .u32(0)
      .append(msg(Wire().u16(16).u16(2).u16(1).rgb888().str8("desk")));
}

// Update with a 2x1 Raw rectangle in big-endian rgb565: red, blue.
Wire redBlueUpdate() {
  // Message 4 opens the update and 5 closes it, with the rectangle between them. Red is 0xF800,
  // the top five bits, and blue 0x001F, the low five, each high byte first. The pixels only read
  // this way for a viewer that asked for rgb565be.
  return Wire()
      .append(msg(Wire().u16(4)))
      .append(msg(Wire().u16(0x8000).u16(0).u16(0).u16(2).u16(1).bytes({0xF8, 0, 0, 0x1F})))
      .append(msg(Wire().u16(5)));
}

class ViewerRun : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can count on the directory
  // and the parsed command.
  void SetUp() override {
    char tmpl[] = "/tmp/refviewer-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string error;
    ASSERT_TRUE(parse({"-format", "rgb565be", "-encodings", "raw", "-timeout", "5000", "-ppm",
                       (dir + "/out.ppm").c_str(), "-key", "0x61", "-pointer", "1,0,4", "h:1"},
                      &command, &error));
  }
  // The picture goes first because rmdir only takes an empty directory. In tests that save none,
  // the failed remove does no harm.
  void TearDown() override {
    std::remove((dir + "/out.ppm").c_str());
    rmdir(dir.c_str());
  }

  std::string dir;
  ViewerCommand command;
  ScriptedServer server;
};

TEST_F(ViewerRun, TakesUpdatesSendsInputAndSavesThePicture) {
  // The second update sent below is an opening and a closing message with no rectangle. It still
  // counts, hence "updates 2" beside "Raw:1".
  command.updates = 2;
  server.send(
      greeting().append(redBlueUpdate()).append(msg(Wire().u16(4))).append(msg(Wire().u16(5))));
  RunResult r = runAgainst(server, command);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "protocol 4.1, desktop \"desk\", 2x1, updates 2, rects Raw:1\n");

  std::ifstream f(dir + "/out.ppm", std::ios::binary);
  std::stringstream ppm;
  ppm << f.rdbuf();
  // The length is given because the pixels contain zero bytes, where a plain literal would end: 11
  // bytes of header and 2 x 3 of colour make 17.
  EXPECT_EQ(ppm.str(), std::string("P6\n2 1\n255\n\xFF\0\0\0\0\xFF", 17));

  // After ClientInit: format, encodings, the first request; the input and
  // the incremental request follow the first update.
  std::vector<uint8_t> sent = server.received();
  Wire tail;
  // 16 bits per pixel, depth 16, big-endian, true colour, then the maxima 31, 63, 31 and the
  // shifts 11, 5, 0.
  tail.frame(
      Wire().u16(0).bytes({0, 0, 0}).bytes({16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0}));
  tail.frame(Wire().u16(2).u8(0).u16(1).s32(0));
  // The byte after the 2x1 area is the incremental flag: 0 in this first request, 1 in the one
  // that ends the tail.
  tail.frame(Wire().u16(3).u16(0).u16(0).u16(2).u16(1).u8(0).u8(0));
  tail.frame(Wire().u16(4).bytes({1, 0, 0}).u32(0x61));
  tail.frame(Wire().u16(4).bytes({0, 0, 0}).u32(0x61));
  // "1,0,4" is x, y and buttons, but the message carries the buttons first.
  tail.frame(Wire().u16(5).u8(4).u16(1).u16(0));
  tail.frame(Wire().u16(3).u16(0).u16(0).u16(2).u16(1).u8(1).u8(0));
  // Guards the line below, which would otherwise step back past the start of the received bytes.
  ASSERT_GE(sent.size(), tail.size());
  EXPECT_EQ(std::vector<uint8_t>(sent.end() - long(tail.size()), sent.end()), tail.data());
}

// -fullupdates asks for the whole screen every time and times the updates
// after the first.
TEST_F(ViewerRun, FullUpdatesAreNeverIncrementalAndAreTimed) {
  command.updates = 3;
  command.fullUpdates = true;
  server.send(greeting().append(redBlueUpdate()).append(redBlueUpdate()).append(redBlueUpdate()));
  RunResult r = runAgainst(server, command);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string summary = "protocol 4.1, desktop \"desk\", 2x1, updates 3, rects Raw:3\n";
  ASSERT_EQ(r.out.substr(0, summary.size()), summary);
  std::string timing = r.out.substr(summary.size());
  // The count is 2 for three updates, as the first is not timed. The prefix is 18 characters long,
  // which is where the number read below starts.
  ASSERT_EQ(timing.rfind("full updates 2 in ", 0), 0u) << timing;
  EXPECT_GE(std::atoll(timing.c_str() + 18), 0) << timing;
  EXPECT_EQ(timing.substr(timing.size() - 4), " us\n");

  // The input follows the first update, then two whole-screen requests.
  std::vector<uint8_t> sent = server.received();
  Wire tail;
  tail.frame(Wire().u16(5).u8(4).u16(1).u16(0));
  // Three updates take three requests, the first of them sent before the input, so two follow it
  // and none comes after the last update.
  for (int i = 0; i < 2; i++) tail.frame(Wire().u16(3).u16(0).u16(0).u16(2).u16(1).u8(0).u8(0));
  ASSERT_GE(sent.size(), tail.size());
  EXPECT_EQ(std::vector<uint8_t>(sent.end() - long(tail.size()), sent.end()), tail.data());
}

TEST_F(ViewerRun, TimeOutEndsTheRunWithWhatArrived) {
  command.updates = 3;
  // Two of the three updates never come, so the run waits this long; the 5000 ms of SetUp would
  // only slow the test.
  command.options.timeoutMs = 300;
  server.send(greeting().append(redBlueUpdate()));
  RunResult r = runAgainst(server, command);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "protocol 4.1, desktop \"desk\", 2x1, updates 1, rects Raw:1, timed out\n");
}

// On a still desktop the incremental request is never answered: with -idle
// the run ends soon after the last update, and that is no time-out.
TEST_F(ViewerRun, IdleEndsTheRunOnceTheUpdatesStop) {
  // A command line takes one target, so the one from SetUp is emptied before this second parse
  // into the same command.
  command.target.clear();
  std::string error;
  ASSERT_TRUE(
      parse({"-updates", "2", "-idle", "200", "-timeout", "20000", "h:1"}, &command, &error))
      << error;
  EXPECT_EQ(command.idleMs, 200);
  server.send(greeting().append(redBlueUpdate()));
  auto start = std::chrono::steady_clock::now();
  RunResult r = runAgainst(server, command);
  // The bound lies well above the 200 ms of -idle and well below the 20000 ms of -timeout, so a
  // run ended by the time-out cannot pass even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "protocol 4.1, desktop \"desk\", 2x1, updates 1, rects Raw:1\n");
}

TEST_F(ViewerRun, FailuresExitNonZeroWithTheReason) {
  // The closing message comes in place of an update. Its first text and, in brackets, its last one
  // make up the reason, and no summary is printed.
  server.send(greeting().append(
      msg(Wire().u16(19).str8("Session closed").u8(1).u8(0).str8("SessionClosed"))));
  RunResult r = runAgainst(server, command);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "refviewer: closed by server: Session closed [SessionClosed]\n");
}

TEST_F(ViewerRun, RefusedTcpConnection) {
  // A loopback port that was free a moment ago: bind, note it, close.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  command.target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  char* errBuf = nullptr;
  size_t errLen = 0;
  FILE* err = open_memstream(&errBuf, &errLen);
  // With -1 there is no connected socket to use, so the run dials the target itself.
  int code = command.run(-1, stdout, err);
  fclose(err);
  EXPECT_EQ(code, 1);
  EXPECT_NE(std::string(errBuf).find("connect"), std::string::npos) << errBuf;
  free(errBuf);
}

// The password comes from the variable named, never from the command line.
TEST(ViewerCommand, PasswordComesFromTheEnvironment) {
  setenv("REFVIEWER_TEST_PW", "s3cret", 1);
  // Makes sure the name is unset whatever environment the tests are started in.
  unsetenv("REFVIEWER_TEST_NONE");
  ViewerCommand c;
  std::string error;
  ASSERT_TRUE(parse({"-passwordenv", "REFVIEWER_TEST_PW", "h:1"}, &c, &error)) << error;
  EXPECT_EQ(c.options.password, "s3cret");
  ViewerCommand unset;
  // A variable that is not set fails the parse, so no run starts without the password that was
  // asked for.
  EXPECT_FALSE(parse({"-passwordenv", "REFVIEWER_TEST_NONE", "h:1"}, &unset, &error));
  unsetenv("REFVIEWER_TEST_PW");
}

TEST(ViewerCommand, CloudOptionsAreCheckedAndTheRelaySecretStaysOffTheCommandLine) {
  setenv("REFVIEWER_TEST_RELAY", "pw", 1);
  ViewerCommand good;
  std::string error;
  ASSERT_TRUE(parse({"-proto", "5.0", "-cloud", "http://127.0.0.1:1/rdv", "-cloudpath", "turn",
                     "-cloudrelay", "relay.test:443,s1", "-cloudrelaysecretenv",
                     "REFVIEWER_TEST_RELAY", "-cloudbind", "::1", "server-id"},
                    &good, &error))
      << error;
  // With -cloud the last argument is the server's ID, not a host and port.
  EXPECT_EQ(good.target, "server-id");
  EXPECT_EQ(good.cloud.path, CloudOptions::Path::Turn);
  EXPECT_EQ(good.cloud.relaySecret, "pw");
  // "relay.test:443,s1" is taken apart here: the host and the port come back as separate values,
  // the port as a number.
  CloudBed channel = good.cloud.relayChannel();
  EXPECT_EQ(channel.get("any/dns-name").asString(), "relay.test");
  EXPECT_EQ(channel.get("any/port").asInt(), 443);

  const struct {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"-cloud", "http://h:1", "id"}, "-cloud needs -proto 5.0"},
      // The media datagram of 6.0 is not carried over a brokered path.
      {{"-proto", "6.0", "-transport", "sctp", "-cloud", "http://h:1", "id"},
       "-cloud needs -proto 5.0"},
      {{"-proto", "5.0", "-cloud", "https://h:1", "id"}, "bad value"},
      {{"-proto", "5.0", "-cloud", "http://h:1", "-cloudpath", "udp", "id"}, "bad value"},
      {{"-proto", "5.0", "-cloud", "http://h:1", "-cloudrelay", "h:1,s", "id"},
       "needs -cloudrelaysecretenv"},
      {{"-proto", "5.0", "-cloud", "http://h:1", "-cloudrelaysecretenv", "REFVIEWER_UNSET", "id"},
       "bad value"},
      {{"-proto", "5.0", "-cloud", "http://h:1", "-cloudbind", "host", "id"}, "bad value"},
  };
  for (const auto& c : cases) {
    ViewerCommand command;
    std::string e;
    EXPECT_FALSE(parse(c.args, &command, &e)) << c.error;
    // The table holds only a part of each message, so the rest of the wording may change without
    // breaking the test.
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace refviewer
