/*
 * Feeds header blocks to the parsers, whole or in slices, and compares the error text or the
 * resulting fields. parseInSteps is the driver: it calls parse again after every slice, the way a
 * caller does when new input arrives, and stops at the end of the block or at a parse error.
 */
#include "kqcore/base/http/HttpHeaderParser.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/http/HttpParseException.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"

namespace http {
namespace {

// Parses `text` fed in slices of `step` bytes; the parser's error text, or
// "" when the block completed.
std::string parseInSteps(HttpHeaderParser& parser, rdr::TrickleInStream& in,
                         const std::string& text, size_t step) {
  for (size_t at = 0; at < text.size(); at += step) {
    // The last slice may be shorter than step.
    in.feed(text.data() + at, int(std::min(step, text.size() - at)));
    try {
      parser.parse();
      return "";
    } catch (rdr::BlockException&) {
    } catch (HttpParseException& e) {
      return e.str();
    }
  }
  return "incomplete";
}

// The default step of 1048576 bytes exceeds the texts used here, so the block comes in one piece.
std::string parseResponse(const std::string& text, size_t step = 1 << 20) {
  rdr::TrickleInStream in;
  HttpResponseHeaderParser p(&in);
  return parseInSteps(p, in, text, step);
}

TEST(HttpHeaderParser, StatusLines) {
  // The code must lie in 100 to 999 and consist of digits only, so 99, 1000, 2x0 and +200 fail. A
  // line without a blank after the code fails too, while an empty reason is fine.
  struct Case {
    const char* line;
    bool ok;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK", true, 200},
      {"HTTP/1.1 204 ", true, 204},
      {"HTTP/1.0 404 Not Found", true, 404},
      {"HTTP/1.1 200", false, 0},
      {"HTTP/1.1 99 Low", false, 0},
      {"HTTP/1.1 1000 High", false, 0},
      {"HTTP/1.1 2x0 Letter", false, 0},
      {"HTTP/1.1 +200 Sign", false, 0},
      {" 200 OK", false, 0},
  };
  for (const Case& c : cases) {
    rdr::TrickleInStream in;
    HttpResponseHeaderParser p(&in);
    std::string r = parseInSteps(p, in, std::string(c.line) + "\r\n\r\n", 1 << 20);
    if (c.ok) {
      EXPECT_EQ(r, "") << c.line;
      EXPECT_EQ(p.status, c.status) << c.line;
    } else {
      EXPECT_EQ(r, "Bad first line") << c.line;
    }
  }
}

TEST(HttpHeaderParser, ResumesAtEverySplitAndJoinsRepeatedNames) {
  // Two spellings of one name and a blank after a value: the map keeps the first spelling, joins
  // the values and leaves the trailing blank.
  std::string block =
      "HTTP/1.1 200 OK\r\nX-Thing: 1\r\nContent-Type:  text/plain \r\nx-thing: 2\r\n\r\nrest";
  for (size_t step : {1u, 2u, 3u, 7u, 100u}) {
    rdr::TrickleInStream in;
    HttpResponseHeaderParser p(&in);
    ASSERT_EQ(parseInSteps(p, in, block, step), "") << step;
    EXPECT_EQ(p.headers.size(), 2u);
    EXPECT_STREQ(p.headers.begin()->first.c_str(), "Content-Type");
    EXPECT_STREQ(p.getHeader("content-type"), "text/plain ");
    EXPECT_STREQ(p.headers.rbegin()->first.c_str(), "X-Thing");
    EXPECT_STREQ(p.getHeader("X-THING"), "1,2");
    // The first line and three fields; the repeated name counts twice.
    EXPECT_EQ(p.lineCount, 4);
    EXPECT_STREQ(p.version, "HTTP/1.1");
    // Nothing past the empty line was consumed.
    EXPECT_EQ(in.pos(), int(block.find("rest")));
  }
}

TEST(HttpHeaderParser, Limits) {
  auto fields = [](int n) {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < n; i++) s += "F" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
  };
  EXPECT_EQ(parseResponse(fields(499)), "");
  EXPECT_EQ(parseResponse(fields(500)), "Too many headers");
  // The limit holds also when the block arrives in small slices.
  EXPECT_EQ(parseResponse(fields(500), 5), "Too many headers");
  // With its name the line has 8203 bytes, over the 8192 allowed.
  EXPECT_EQ(parseResponse("HTTP/1.1 200 OK\r\nA: " + std::string(8200, 'x') + "\r\n\r\n"),
            "Line exceeds maximum length");
  EXPECT_EQ(parseResponse("HTTP/1.1 200 OK\r\nA: 1\r\n\tfolded\r\n\r\n"),
            "Unsupported 'obs-fold' header");
  EXPECT_EQ(parseResponse("HTTP/1.1 200 OK\r\nNoColon\r\n\r\n"), "No colon in header");
  const char withNul[] = "HTTP/1.1 200 OK\r\nA: x\0y\r\n\r\n";
  // The length is given because the text has a NUL inside; minus 1 drops the terminator of the
  // literal.
  EXPECT_EQ(parseResponse(std::string(withNul, sizeof withNul - 1)), "Line has embedded nul");
}

TEST(HttpHeaderParser, TrailerJoinsTheSameMap) {
  rdr::TrickleInStream in;
  HttpResponseHeaderParser p(&in);
  in.feed("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n");
  p.parse();
  // The empty line comes after the last checkpoint that parse has set; without a new one a rewind
  // would return to it.
  in.setCheckpoint();
  in.feed("B: 2\r\n\r\n");
  p.parse();
  EXPECT_STREQ(p.getHeader("a"), "1");
  EXPECT_STREQ(p.getHeader("b"), "2");
}

TEST(HttpHeaderParser, RequestLine) {
  rdr::TrickleInStream in;
  HttpRequestHeaderParser p(&in);
  in.feed("CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n");
  p.parse();
  EXPECT_STREQ(p.method, "CONNECT");
  EXPECT_STREQ(p.target, "host:443");
  EXPECT_STREQ(p.version, "HTTP/1.1");
  rdr::TrickleInStream in2;
  HttpRequestHeaderParser bad(&in2);
  // The only blank ends the method; with no second one to end the target, the line is refused.
  EXPECT_EQ(parseInSteps(bad, in2, "GET /\r\n\r\n", 100), "Bad first line");
}

}  // namespace
}  // namespace http
