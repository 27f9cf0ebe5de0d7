/*
 * Exercises the command-line gate of the setuid helper without letting it switch accounts or
 * execute anything. runWith builds an argv and calls runIfAsked, which returns false for command
 * lines that are not its own and throws a reason for bad requests. The tests compare those reasons
 * and confirm that the process's ids stay as they were.
 */
#include "kqcore/base/os/SetuidHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqcore/base/os/TestChild.h"
#include "kqcore/base/plat/Exception.h"

namespace os {
namespace {

bool runWith(std::vector<const char*> args) {
  // The array must end in a null pointer like main's argv; that is how a missing argument is
  // noticed.
  args.push_back(nullptr);
  return SetuidHelper::runIfAsked(const_cast<char**>(args.data()));
}

TEST(SetuidHelper, OtherCommandLinesAreLeftAlone) {
  EXPECT_FALSE(runWith({"/p"}));
  EXPECT_FALSE(runWith({"/p", "virtual", "3"}));
  // The option has to match as a whole; a longer word that merely starts with it is not a request.
  EXPECT_FALSE(runWith({"/p", "-setuidhelperx", "1000", "/p"}));
}

// Every refusal comes before any change of the process's ids.
TEST(SetuidHelper, BadRequestsAreRefusedWithTheirReason) {
  // Each row breaks one rule: uid missing, 0, negative, with trailing letters, or too large for 32
  // bits; then program path missing or relative.
  struct Case {
    std::vector<const char*> args;
    const char* text;
  } cases[] = {
      {{"/p", "-setuidhelper"}, "-setuidhelper: bad user id '<none>'"},
      {{"/p", "-setuidhelper", "0", "/p"}, "-setuidhelper: bad user id '0'"},
      {{"/p", "-setuidhelper", "-5", "/p"}, "-setuidhelper: bad user id '-5'"},
      {{"/p", "-setuidhelper", "12x", "/p"}, "-setuidhelper: bad user id '12x'"},
      {{"/p", "-setuidhelper", "99999999999", "/p"}, "-setuidhelper: bad user id '99999999999'"},
      {{"/p", "-setuidhelper", "1000"}, "-setuidhelper: no absolute program path"},
      {{"/p", "-setuidhelper", "1000", "p", "virtual"}, "-setuidhelper: no absolute program path"},
  };
  uid_t uid = getuid(), euid = geteuid();
  for (const Case& c : cases) {
    try {
      runWith(c.args);
      ADD_FAILURE() << c.text;
    } catch (const plat::Exception& e) {
      EXPECT_EQ(std::string(e.str()).rfind(c.text, 0), 0u) << e.str();
    }
  }
  EXPECT_EQ(getuid(), uid);
  EXPECT_EQ(geteuid(), euid);
}

// Run as root, the check runs in a child that has become nobody first.
TEST(SetuidHelper, OnlyRootSwitches) {
  auto refused = [] {
    try {
      runWith({"/p", "-setuidhelper", "1", "/bin/true"});
    } catch (const plat::Exception& e) {
      return std::string(e.str()) == "-setuidhelper: only root may start a program as another user";
    }
    return false;
  };
  if (getuid() != 0) {
    EXPECT_TRUE(refused());
    return;
  }
  TestChild child([&](TestChild&) {
    // The group goes first, because after setuid the process no longer has the right to change its
    // gid.
    CHILD_CHECK(setgid(65534) == 0 && setuid(65534) == 0, 2);
    return refused() ? 0 : 1;
  });
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace os
