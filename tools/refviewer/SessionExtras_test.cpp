// The command line and the message lines of -floor and -recordask.
#include "tools/refviewer/SessionExtras.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/refviewer/ViewerCommand.h"

namespace refviewer {
namespace {

// Runs the options through the whole command line parser, with a target address added as the last
// argument. The values sit at the limits: 0 seconds must count as a set option, and 65536 is one
// more than the field holds.
TEST(SessionExtrasTest, OptionsAreParsed) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    std::optional<bool> floor;
    std::optional<int> seconds;
  };
  const Case cases[] = {
      {{"-floor", "take"}, true, true, {}},  {{"-floor", "give"}, true, false, {}},
      {{"-floor", "grab"}, false, {}, {}},   {{"-recordask", "30"}, true, {}, 30},
      {{"-recordask", "0"}, true, {}, 0},    {{"-recordask", "65536"}, false, {}, {}},
      {{"-recordask", "3x"}, false, {}, {}}, {{"-floor", "take", "-recordask", "5"}, true, true, 5},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"refviewer"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("127.0.0.1:5900");
    // Names the case by its first two arguments, so every case needs at least two.
    SCOPED_TRACE(c.args.front() + std::string(" ") + c.args[1]);
    ViewerCommand cmd;
    std::string error;
    ASSERT_EQ(cmd.parse(int(argv.size()), argv.data(), &error), c.ok) << error;
    // After a refused command line the parsed fields are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(cmd.extras.floor, c.floor);
    EXPECT_EQ(cmd.extras.recordAskSeconds.has_value(), c.seconds.has_value());
    if (c.seconds) {
      EXPECT_EQ(*cmd.extras.recordAskSeconds, *c.seconds);
    }
    // -recordask must add nothing to this list, even when it is given together with -floor.
    EXPECT_EQ(cmd.extras.extensions(),
              c.floor ? std::vector<std::string>{"FloorControl_v2"} : std::vector<std::string>{});
  }
}

TEST(SessionExtrasTest, MessagesAreDescribed) {
  struct Case {
    const char* name;
    std::string payload;
    const char* line;
  };
  // Braces make these strings out of single bytes: {1, 0} is two bytes long, not one repeated
  // character. The empty lines come from a wrong length, an unknown first byte, an empty payload,
  // and a valid record payload under another extension's name.
  const Case cases[] = {
      {"FloorControl_v2", std::string{1, 0}, "floor 1 0"},
      {"FloorControl_v2", std::string{1, 1}, "floor 1 1"},
      {"FloorControl_v2", std::string{1}, ""},
      {"ScreenRecord", std::string{0, 0, 1}, "record permission 0 1"},
      {"ScreenRecord", std::string{1, 0, 1, 0}, "record answer 0 1 0"},
      {"ScreenRecord", std::string{2}, "record stop"},
      {"ScreenRecord", std::string{1, 1}, ""},
      {"ScreenRecord", std::string{7}, ""},
      {"ScreenRecord", std::string{}, ""},
      {"Chat", std::string{0, 0, 1}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describeExtrasMessage(c.name, c.payload), c.line)
        << c.name << " " << c.payload.size();
}

}  // namespace
}  // namespace refviewer
