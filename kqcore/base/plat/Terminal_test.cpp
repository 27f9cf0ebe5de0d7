/*
 * Checks terminal and colour detection on a pseudo-terminal, so no real terminal is needed, with a
 * temporary file as the counterexample. The same file then captures the escape sequences.
 */
#include "kqcore/base/plat/Terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace plat {
namespace {

TEST(TerminalTest, ColourNeedsTerminalAndTerm) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // The slave side passes isatty; O_NOCTTY keeps it from becoming the controlling terminal.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);

  const char* old = getenv("TERM");
  // Copied before the loop changes TERM, which may invalidate the pointer.
  std::string saved = old ? old : "";
  struct {
    const char* term;
    bool colour;
  } cases[] = {{"xterm-256color", true},
               {"ansi", true},
               {"screen-color", true},
               {"dumb", false},
               {nullptr, false}};
  for (const auto& c : cases) {
    if (c.term) {
      setenv("TERM", c.term, 1);
    } else {
      unsetenv("TERM");
    }
    EXPECT_TRUE(isTty(slave));
    EXPECT_EQ(terminalHasColour(slave), c.colour) << (c.term ? c.term : "(unset)");
    // Even a colour TERM does not make a plain file count.
    EXPECT_FALSE(terminalHasColour(fileno(file)));
  }
  if (old) {
    setenv("TERM", saved.c_str(), 1);
  } else {
    unsetenv("TERM");
  }
  EXPECT_FALSE(isTty(fileno(file)));

  setTerminalColour(file, "1;31", true);
  setTerminalColour(file, "0", false);
  // Also flushes the second sequence, which was written without a flush.
  rewind(file);
  char buf[32] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, file);
  EXPECT_EQ(std::string(buf, n), "\033[1;31m\033[0m");
  fclose(file);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace plat
