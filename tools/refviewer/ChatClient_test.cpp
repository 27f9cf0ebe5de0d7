/*
 * Checks the chat payloads byte by byte in both directions, and that the command line fills in the
 * chat options or refuses bad ones. No server is involved: the codec is called directly and the
 * options go through ViewerCommand.
 */
#include "tools/refviewer/ChatClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/refviewer/ViewerCommand.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

// Builds a payload from integers, which allows zero bytes that a string literal would end at.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(char(b));
  return out;
}

TEST(ChatClient, EncodesTheViewersMessages) {
  EXPECT_EQ(ChatClient::encodeOpen(), bytes({0}));
  EXPECT_EQ(ChatClient::encodeText("hi"), bytes({1, 0, 0, 0, 2, 'h', 'i'}));
  EXPECT_EQ(ChatClient::encodeText(""), bytes({1, 0, 0, 0, 0}));
}

TEST(ChatClient, DecodesTheServersMessagesAndRefusesOthers) {
  struct Case {
    std::string payload;
    // The description, or "" for a protocol error.
    std::string described;
  };
  // The lengths are big-endian: 0, 0, 4, 0 is 1024, the longest text accepted, and 0, 0, 4, 1 is
  // 1025. The other refused payloads are a text shorter than its length, a state of three bytes
  // instead of four, type 1, which only the viewer sends, and an empty payload.
  const Case cases[] = {
      {bytes({2, 0, 0, 0, 3}), "chat state 3"},
      {bytes({3, 0, 0, 0, 2, 'o', 'k'}), "chat text ok"},
      {bytes({3, 0, 0, 4, 0}) + std::string(1024, 'a'), "chat text " + std::string(1024, 'a')},
      {bytes({3, 0, 0, 4, 1}) + std::string(1025, 'a'), ""},
      {bytes({3, 0, 0, 0, 5, 'x'}), ""},
      {bytes({2, 0, 0}), ""},
      {bytes({1, 0, 0, 0, 0}), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.described);
    // An empty description marks a refused payload; a valid one always describes as "chat ...", so
    // the two cannot be confused.
    if (c.described.empty()) {
      EXPECT_THROW(ChatClient::decode(c.payload), ViewerError);
      continue;
    }
    EXPECT_EQ(ChatClient::describe(ChatClient::decode(c.payload)), c.described);
  }
}

TEST(ChatClient, CommandLineOptions) {
  ViewerCommand c;
  std::string error;
  const char* args[] = {"refviewer", "-chatopen", "-chat",     "one", "-chat", "two",
                        "-chatlog",  "chat.log",  "-chatwait", "2",   "h:1"};
  ASSERT_TRUE(c.parse(int(std::size(args)), args, &error)) << error;
  EXPECT_TRUE(c.chat.active());
  EXPECT_TRUE(c.chat.open);
  EXPECT_EQ(c.chat.lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(c.chat.logFile, "chat.log");
  EXPECT_EQ(c.chat.waitLines, 2);

  // Besides bad values, this covers -chat as the last argument with no value after it, and -chat
  // combined with -ftlist.
  for (std::vector<const char*> bad :
       {std::vector<const char*>{"refviewer", "-chatwait", "x", "h:1"},
        {"refviewer", "-chatwait", "-1", "h:1"},
        {"refviewer", "-chatlog", "", "h:1"},
        {"refviewer", "h:1", "-chat"},
        {"refviewer", "-chat", "x", "-ftlist", "h:1"}}) {
    ViewerCommand b;
    EXPECT_FALSE(b.parse(int(bad.size()), bad.data(), &error)) << bad[1];
  }
  // Without chat options the struct must stay inactive.
  ViewerCommand none;
  const char* plain[] = {"refviewer", "h:1"};
  ASSERT_TRUE(none.parse(2, plain, &error));
  EXPECT_FALSE(none.chat.active());
}

}  // namespace
}  // namespace refviewer
