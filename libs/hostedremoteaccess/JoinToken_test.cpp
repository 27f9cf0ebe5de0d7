// The join token from its argument: token files in both forms with their
// expiry and well-formedness checks, arguments that are no file, the file
// layer's errors, and the team read from the "sub" claim.
#include "libs/hostedremoteaccess/JoinToken.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace hostedremoteaccess {
namespace {

std::string b64url(const std::string& s) {
  return plat::base64Encode(int(s.size()), reinterpret_cast<const unsigned char*>(s.data()), true)
      .c_str();
}

// A token of the directory's form, with `payload` as its claims.
std::string makeToken(const std::string& payload) {
  return b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(payload) + "." +
         b64url("not checked here");
}

const std::string kToken = makeToken(R"({"sub":"team-7","exp":1893456000})");

std::string invalidText() {
  return LOC_TRANSLATE("hostedremoteaccess_joincloud_tokeninvalid");
}

class JoinTokenTest : public ::testing::Test {
 protected:
  std::string write(const std::string& content) {
    std::string path = dir_.path() + "/token";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  plat::FileTestDir dir_;
};

TEST_F(JoinTokenTest, TokenFiles) {
  struct Row {
    const char* name;
    std::string content;
    std::string token;  // empty: refused as invalid
  };
  const Row rows[] = {
      {"JSON, expired", R"({"token":"abc","expires":"2001-01-01T00:00:00Z"})", ""},
      {"JSON, not yet expired", R"({"token":"abc","expires":"2999-01-01T00:00:00Z"})", "abc"},
      {"JSON, no expiry", R"({"token":"abc","other":1})", "abc"},
      {"JSON, numeric expiry", R"({"token":"abc","expires":5})", "abc"},
      {"JSON, expiry no time", R"({"token":"abc","expires":"soon"})", "abc"},
      {"token and line break", kToken + "\n", kToken + "\n"},
      {"token with CRLF", kToken + "\r\n", kToken + "\r\n"},
      {"standard alphabet with padding", "eyJhIjoxfQ==.eyJiIjoyfQ==.c2ln",
       "eyJhIjoxfQ==.eyJiIjoyfQ==.c2ln"},
      {"JSON array", R"(["a","b","c"])", ""},
      {"JSON token no string", R"({"token":5})", ""},
      {"two parts", "eyJhIjoxfQ.eyJiIjoyfQ", ""},
      {"part of length 1 mod 4", "eyJhIjoxfQ.eyJiIjoyfQ.abcde", ""},
      {"not base64", "eyJhIjoxfQ.ey*iIjoyfQ.c2ln", ""},
      {"empty file", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = write(r.content);
    if (r.token.empty()) {
      try {
        JoinToken t(path.c_str());
        ADD_FAILURE() << "accepted: " << t.token().c_str();
      } catch (const plat::Exception& e) {
        EXPECT_EQ(e.str(), invalidText());
      }
    } else {
      EXPECT_EQ(JoinToken(path.c_str()).token().c_str(), r.token);
    }
  }
}

TEST_F(JoinTokenTest, ArgumentsThatAreNoFileAndFileErrors) {
  // Not a file: sent as given, whatever it looks like; the directory judges.
  for (const char* arg : {"garbage", "a.b", "/no/such/dir/token"})
    EXPECT_STREQ(JoinToken(arg).token().c_str(), arg);
  EXPECT_STREQ(JoinToken(kToken.c_str()).token().c_str(), kToken.c_str());

  // A directory is read as a file and fails in the file layer, not as an
  // invalid token.
  try {
    JoinToken t(dir_.path().c_str());
    ADD_FAILURE() << "a directory was accepted";
  } catch (const plat::Exception& e) {
    EXPECT_NE(e.str(), invalidText());
  }
  // Over the 1 MiB limit, even when it would be a good token.
  std::string big = write(kToken + std::string(1048577 - kToken.size(), '\n'));
  try {
    JoinToken t(big.c_str());
    ADD_FAILURE() << "an over-large file was accepted";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Error: file is too large (1048577 > 1048576)");
  }
  // Exactly at the limit it is read.
  std::string limit = write(kToken + std::string(1048576 - kToken.size(), '\n'));
  EXPECT_EQ(JoinToken(limit.c_str()).token().length(), 1048576);
}

TEST(JoinTokenTeamTest, TeamFromTheSubClaim) {
  struct Row {
    const char* name;
    std::string token;
    const char* team;  // null: no team
  };
  const Row rows[] = {
      {"sub string", kToken, "team-7"},
      {"line break after the signature", kToken + "\n", "team-7"},
      {"sub number", makeToken(R"({"sub":7})"), nullptr},
      {"no sub", makeToken(R"({"iss":"x"})"), nullptr},
      {"payload array", makeToken(R"(["sub"])"), nullptr},
      {"payload no JSON", makeToken("sub=team"), nullptr},
      {"payload no base64", "eyJhIjoxfQ.*.c2ln", nullptr},
      {"one part", "eyJhIjoxfQ", nullptr},
      {"empty", "", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    plat::String team = JoinToken::teamId(r.token.c_str());
    if (r.team)
      EXPECT_STREQ(team.c_str(), r.team);
    else
      EXPECT_TRUE(team.isNull()) << team.c_str();
  }
  EXPECT_TRUE(JoinToken::teamId(nullptr).isNull());
}

}  // namespace
}  // namespace hostedremoteaccess
