/*
 * Pins down the exact results and error texts of the HTTP text helpers, together with the date,
 * error and user agent functions built around them. The token helpers turn the cursor-style reader
 * into a vector or an error string, so each list case fits on one line.
 */
#include "kqcore/base/http/HttpSyntax.h"

#include <gtest/gtest.h>

#include "kqcore/base/http/HttpDate.h"
#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/http/HttpParseException.h"
#include "kqcore/base/http/UserAgent.h"
#include "kqcore/base/plat/Date.h"

namespace http {
namespace {

std::vector<std::string> tokens(const char* value) {
  // The reader cuts its input, so it gets a writable copy; each token is copied out into a
  // std::string before that copy goes away.
  plat::String copy(value);
  char* c = copy.data();
  std::vector<std::string> out;
  while (char* t = nextListToken(&c)) out.push_back(t);
  return out;
}

// An empty result means that the list parsed without an exception.
std::string tokenError(const char* value) {
  try {
    tokens(value);
  } catch (HttpParseException& e) {
    return e.str();
  }
  return "";
}

TEST(HttpSyntax, TokenLists) {
  EXPECT_EQ(tokens(" , close , keep-alive"), (std::vector<std::string>{"close", "keep-alive"}));
  EXPECT_EQ(tokens("a,\r\n b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tokenError("close;x"), "sep/CTRL in token");
  EXPECT_EQ(tokenError("a\rb"), "CR in field must introduce LWS");
  EXPECT_EQ(tokenError("a,\r\nb"), "parse error: SP|HT must follow CRLF in LWS");
  EXPECT_TRUE(listHasToken("Keep-Alive, CLOSE", "close"));
  EXPECT_FALSE(listHasToken("closed", "close"));
}

TEST(HttpSyntax, DatesInTheThreeForms) {
  // One moment serves all three spellings and the formatting check at the end. The second form has
  // a two-digit year, so 94 must come out as 1994.
  plat::Time want = plat::makeTime(1994, 11, 6, 8, 49, 37);
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    plat::Time t = 0;
    EXPECT_TRUE(parseHttpDate(t, text)) << text;
    EXPECT_EQ(t, want) << text;
  }
  // Among the rejected texts are a weekday that does not fit the date, a one-digit day, a zone
  // other than GMT, a lower-case month and a text that ends after the weekday.
  for (const char* text :
       {"Mon, 06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 UTC", "Wednesday, 05-Jan-05 10:00:00 GMT",
        "Thursday, 06-Jan-05 10:00:00 GMT", "Sun, 06 nov 1994 08:49:37 GMT", "", "Sun,"}) {
    plat::Time t = 0;
    EXPECT_FALSE(parseHttpDate(t, text)) << text;
  }
  EXPECT_THROW(parseHttpDateOrThrow("soon"), plat::Exception);
  EXPECT_STREQ(formatHttpDate(want).c_str(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpSyntax, StatusTextsAndErrors) {
  EXPECT_STREQ(statusText(407), "Proxy Authentication Required");
  // 418 has no case in the switch, so it shows the default branch.
  EXPECT_STREQ(statusText(418), "Unknown Error");
  HttpError e(503);
  EXPECT_STREQ(e.str(), "HTTP status 503 (Service Unavailable)");
  EXPECT_STREQ(e.type(), "HttpStatus503");
  EXPECT_EQ(e.status, 503);
  EXPECT_STREQ(HttpParseException("x").type(), "HttpParse");
}

TEST(HttpSyntax, RequestTextChecks) {
  EXPECT_TRUE(isToken("GET"));
  for (const char* bad : {"", "GE T", "GET\r\n", "a:b", "x\tb"}) EXPECT_FALSE(isToken(bad)) << bad;
  EXPECT_TRUE(isFieldValue("text/plain; q=1\t"));
  EXPECT_FALSE(isFieldValue("a\r\nInjected: 1"));
  EXPECT_FALSE(isFieldValue("a\nb"));
  EXPECT_TRUE(isHostText("[::1]:8080"));
  for (const char* bad : {"", "a b", "a\r\nb", "a\x7f"}) EXPECT_FALSE(isHostText(bad));
  // As a path, the blank becomes %20, the valid escape %41 stays, the "%" of "%zz" becomes %25, CR
  // LF becomes %0D%0A, both bytes of the UTF-8 letter are escaped one by one, and "?" becomes %3F.
  EXPECT_STREQ(encodeTargetPart("a b/%41%zz\r\n\xc3\xa9?x", false).c_str(),
               "a%20b/%41%25zz%0D%0A%C3%A9%3Fx");
  EXPECT_STREQ(encodeTargetPart("q=a b&r=?/", true).c_str(), "q=a%20b&r=?/");
}

TEST(HttpSyntax, UserAgent) {
  EXPECT_STREQ(
      formatUserAgent("app", "8.2.2 (r58)", "Ubuntu 22.04", "Linux 6.5.0", "amd64", "en_US")
          .c_str(),
      "app/8.2.2 (Ubuntu 22.04; Linux 6.5.0; amd64; en_US)");
  // A null version drops the slash as well, a null system name drops its separator, and the
  // 65-character locale is replaced by en_US.
  EXPECT_STREQ(
      formatUserAgent("app", nullptr, nullptr, "Linux 6.5.0", "amd64", std::string(65, 'x').c_str())
          .c_str(),
      "app (Linux 6.5.0; amd64; en_US)");
  EXPECT_STREQ(formatUserAgent("app", "8.2.2d1", nullptr, "L", "a", "de_DE").c_str(),
               "app/8.2.2 (L; a; de_DE)");
}

}  // namespace
}  // namespace http
