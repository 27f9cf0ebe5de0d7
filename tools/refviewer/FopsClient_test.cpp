/*
 * Checks the request bytes, the decoding of answers and notices, and the command-line parser
 * without a server. Expected records are written out byte by byte, so a change of field order or
 * length counting shows up. The decoder is tested mostly through describe(), which covers the
 * printed form at the same time.
 */
#include "tools/refviewer/FopsClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

// Takes ints so that zero bytes can be listed; a string literal would end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(char(v));
  return s;
}

TEST(FopsClient, EncodesEachOperationAsOneRecord) {
  // Length 10 is id 4, operation 1, folder length 4 and "d" 1.
  EXPECT_EQ(FopsClient::encode(7, FopsRequest{FopsRequest::kList, "d", "", ""}),
            bytes({0, 0, 0, 10, 0, 0, 0, 7, 1, 0, 0, 0, 1, 'd'}));
  // Length 19 is id 4, operation 1, an empty folder 4, and 5 for each of the two names.
  EXPECT_EQ(FopsClient::encode(1, FopsRequest{FopsRequest::kRename, "", "a", "b"}),
            bytes({0, 0, 0, 19, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b'}));
  // 18 bytes in all: the newName "ignored" must not add to a delete.
  EXPECT_EQ(FopsClient::encode(2, FopsRequest{FopsRequest::kDelete, "", "x", "ignored"}).size(),
            4u + 4 + 1 + 4 + 4 + 1);
}

TEST(FopsClient, DecodesAnswersAndNotices) {
  FopsAnswer failed = FopsClient::decode(
      "\x0a"
      "FopsFailed",
      false);
  EXPECT_EQ(failed.notice, "FopsFailed");
  EXPECT_EQ(FopsClient::decode("\x0b"
                               "ClientClose",
                               true)
                .notice,
            "ClientClose");

  // Sets the last of four bytes only, so it holds for values up to 255; u64 puts four zero bytes
  // in front.
  auto u32 = [](uint32_t v) { return bytes({0, 0, 0, 0}).replace(3, 1, 1, char(v)); };
  auto u64 = [&](uint32_t v) { return u32(0) + u32(v); };
  std::string listing = u32(3) + bytes({0}) + u32(0) + u32(2) +        // id, ok, no error, 2
                        u32(1) + "a" + u64(5) + u64(9) + bytes({1}) +  // a folder
                        u32(1) + "l" + u64(0) + u64(0) + bytes({2});   // a link
  FopsAnswer a = FopsClient::decode(listing, true);
  EXPECT_EQ(FopsClient::describe(a),
            (std::vector<std::string>{"fops 3 ok", "entry a 5 9 d", "entry l 0 0 l"}));
  // These 11 bytes are as long as the "FopsFailed" notice, but start with 0 instead of 10, so they
  // decode as an answer. withEntries is true to show that a failed listing needs no count.
  FopsAnswer error = FopsClient::decode(bytes({0, 0, 0, 4, 1, 0, 0, 0, 2, 'n', 'o'}), true);
  EXPECT_EQ(FopsClient::describe(error), std::vector<std::string>{"fops 4 failed: no"});
}

TEST(FopsClient, RefusesWhatIsNeitherAnAnswerNorANotice) {
  // Each payload breaks one rule: a status above 1, an error length of three bytes instead of
  // four, a byte after the end of an answer, and a count of 9 with no entries behind it.
  for (const std::string& bad : {bytes({0, 0, 0, 1, 2, 0, 0, 0, 0}),                 // status 2
                                 bytes({0, 0, 0, 1, 0, 0, 0, 0}),                    // cut short
                                 bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 'x'}),            // left over
                                 bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9})}) {  // no entries
    EXPECT_THROW(FopsClient::decode(bad, true), ViewerError) << bad.size();
  }
}

TEST(FopsCommands, KeepTheCommandsInOrderWithTheirFolder) {
  FopsCommands c;
  bool ok = false;
  // One parser takes all the steps, as the folder set by -fopsdir has to carry over to the options
  // after it. "no-slash" is recognised but adds nothing, which leaves four requests from six
  // steps.
  struct Step {
    const char* option;
    const char* value;
    bool ok;
  } steps[] = {{"-fopslist", "", true},      {"-fopsdir", "Documents", true},
               {"-fopsrename", "a/b", true}, {"-fopsrename", "no-slash", false},
               {"-fopsdelete", "old", true}, {"-fopsmkdir", "new", true}};
  for (const Step& s : steps) {
    EXPECT_TRUE(c.parse(s.option, s.value, &ok)) << s.option;
    EXPECT_EQ(ok, s.ok) << s.option << " " << s.value;
  }
  EXPECT_FALSE(c.parse("-updates", "1", &ok));
  ASSERT_EQ(c.requests.size(), 4u);
  EXPECT_EQ(c.requests[0].op, FopsRequest::kList);
  EXPECT_EQ(c.requests[0].folder, "");
  EXPECT_EQ(c.requests[1].op, FopsRequest::kRename);
  EXPECT_EQ(c.requests[1].folder, "Documents");
  EXPECT_EQ(c.requests[1].name, "a");
  EXPECT_EQ(c.requests[1].newName, "b");
  EXPECT_EQ(c.requests[2].op, FopsRequest::kDelete);
  EXPECT_EQ(c.requests[3].op, FopsRequest::kMkdir);
  EXPECT_EQ(c.requests[3].name, "new");
}

}  // namespace
}  // namespace refviewer
