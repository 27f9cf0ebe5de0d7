#include "kqcore/base/io/EndpointUri.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/loc/Localize.h"

namespace {

std::string tr(const char* key) {
  return LOC_TRANSLATE(key);
}

struct EndpointCase {
  const char* text;
  int base;
  int range;
  const char* host;  // null: an error is expected
  int port;
  const char* errorKey;
};

const EndpointCase kEndpoints[] = {
    {"myhost:1", 5900, 100, "myhost", 5901, nullptr},
    {"myhost::1", 5900, 100, "myhost", 1, nullptr},
    {"myhost:100", 5900, 100, "myhost", 100, nullptr},
    {"myhost", 5900, 100, "myhost", 5900, nullptr},
    {"myhost:", 5900, 100, "myhost", 5900, nullptr},
    {"myhost::", 5900, 100, "myhost", 5900, nullptr},
    {"", 5900, 100, "localhost", 5900, nullptr},
    {":5", 5900, 100, "localhost", 5905, nullptr},
    {"[::1]:5900", 0, 0, "[::1]", 5900, nullptr},
    {"[fe80::1%eth0]::22", 5900, 100, "[fe80::1%eth0]", 22, nullptr},
    {"192.0.2.7::5900", -1, -1, "192.0.2.7", 5900, nullptr},
    {"", -1, 0, nullptr, 0, "io_error_endpoint_empty"},
    {"[]:1", 5900, 100, nullptr, 0, "io_error_endpoint_empty"},
    {"[::1", 5900, 100, nullptr, 0, "io_error_endpoint_bracket"},
    {"[::1]x", 5900, 100, nullptr, 0, "io_error_endpoint_general"},
    {"my]host", 5900, 100, nullptr, 0, "io_error_endpoint_general"},
    {"myhost:0", 5900, 0, nullptr, 0, "io_error_endpoint_badport"},
    {"myhost::65536", 5900, 100, nullptr, 0, "io_error_endpoint_badport"},
    {"myhost:abc", 5900, 100, nullptr, 0, "io_error_endpoint_badport"},
    {"myhost:5x", 5900, 100, nullptr, 0, "io_error_endpoint_badport"},
    {"myhost", -1, 0, nullptr, 0, "io_error_endpoint_badport"},
    // The host part ends at the first colon: an unbracketed IPv6 literal is
    // read as host and port where it fits the grammar, refused otherwise.
    {"fe80::1", 5900, 100, "fe80", 1, nullptr},
    {"abc::22", 5900, 100, "abc", 22, nullptr},
    {"::5900", 5900, 100, "localhost", 5900, nullptr},
    {"::5900", -1, -1, "localhost", 5900, nullptr},
    {"::1", 5900, 100, "localhost", 1, nullptr},
    {"::65535", 5900, 100, "localhost", 65535, nullptr},
    {"::65536", 5900, 100, nullptr, 0, "io_error_endpoint_badport"},
    {"2001:db8::5%eth0", 5900, 100, nullptr, 0, "io_error_endpoint_badport"},
    {"fe80::1:2", 5900, 100, nullptr, 0, "io_error_endpoint_badport"},
    {":::5", 5900, 100, nullptr, 0, "io_error_endpoint_badport"},
};

TEST(EndpointUriTest, ParseEndpointTable) {
  for (const EndpointCase& c : kEndpoints) {
    SCOPED_TRACE(std::string("'") + c.text + "' base " + std::to_string(c.base));
    plat::String host("old");
    int port = -7;
    if (c.host) {
      io::parseEndpoint(c.text, host, &port, c.base, c.range);
      EXPECT_STREQ(host.c_str(), c.host);
      EXPECT_EQ(port, c.port);
    } else {
      try {
        io::parseEndpoint(c.text, host, &port, c.base, c.range);
        ADD_FAILURE() << "no exception; host " << host.c_str() << " port " << port;
      } catch (io::EndpointInvalid& e) {
        EXPECT_STREQ(e.type(), "EndpointInvalid");
        EXPECT_EQ(e.str(), tr(c.errorKey));
      }
      EXPECT_TRUE(host.isNull());
    }
  }
}

TEST(EndpointUriTest, ParseEndpointWithoutPortPointer) {
  plat::String host;
  io::parseEndpoint("myhost", host, nullptr, -1, 0);
  EXPECT_STREQ(host.c_str(), "myhost");
  EXPECT_THROW(io::parseEndpoint("myhost:1", host, nullptr, 5900, 100), io::EndpointInvalid);
}

TEST(EndpointUriTest, FormatAndNormalise) {
  struct {
    const char* host;
    int port, base, range;
    const char* want;
  } cases[] = {
      {"pc", 5900, 5900, 100, "pc"},
      {"pc", 5901, 5900, 100, "pc:1"},
      {"pc", 22, 5900, 100, "pc::22"},
      {"pc", 22, 5900, 0, "pc:22"},
      {"::1", 5900, -1, -1, "[::1]::5900"},
      {"[::1]", 5900, -1, -1, "[::1]::5900"},
      // Without a base port there is no display number.
      {"h", 1, -1, 100, "h::1"},
      {"h", 1, -1, -1, "h::1"},
      {"h", 1, -1, 0, "h:1"},
  };
  for (auto& c : cases)
    EXPECT_STREQ(io::formatEndpoint(c.host, c.port, c.base, c.range).c_str(), c.want) << c.want;

  EXPECT_STREQ(io::endpointHost("pc:1", 5900).c_str(), "pc:1");
  EXPECT_STREQ(io::endpointHost("pc::5900", 5900).c_str(), "pc");
  EXPECT_STREQ(io::endpointHost("[::1]::22", 5900).c_str(), "[::1]:22");

  EXPECT_TRUE(io::bracketHost(nullptr).isNull());
  EXPECT_STREQ(io::bracketHost("fe80::1").c_str(), "[fe80::1]");
  EXPECT_STREQ(io::bracketHost("[fe80::1]").c_str(), "[fe80::1]");
  EXPECT_STREQ(io::unbracketHost("[fe80::1]").c_str(), "fe80::1");
  EXPECT_STREQ(io::unbracketHost("host").c_str(), "host");
  EXPECT_THROW(io::unbracketHost("[fe80::1"), io::EndpointInvalid);
}

TEST(EndpointUriTest, EscapeAndUnescape) {
  EXPECT_STREQ(io::escapeUriText("a b&'()*+,-.!$;=_~/:?#@%\x01\xc3\xa9").c_str(),
               "a b&'()*+,-.!$;=_~%2F%3A%3F%23%40%25%01\xc3\xa9");
  EXPECT_STREQ(io::unescapeUriText("a%20b+c", false).c_str(), "a b+c");
  EXPECT_STREQ(io::unescapeUriText("a%20b+c", true).c_str(), "a b c");
  // Decoded bytes that are not UTF-8 are repaired, not passed on.
  plat::String fixed = io::unescapeUriText("%ff", false);
  EXPECT_STRNE(fixed.c_str(), "\xff");
  try {
    io::unescapeUriText("bad%2", false);
    ADD_FAILURE();
  } catch (io::EndpointInvalid& e) {
    EXPECT_EQ(e.str(), tr("io_error_endpoint_badescape"));
  }
}

TEST(EndpointUriTest, ParseUri) {
  io::EndpointUri uri;
  uri.parse("SOCKS://u%40x@[2001:db8::1]:1080//a/b?x=1#f");
  EXPECT_STREQ(uri.scheme.c_str(), "socks");
  EXPECT_STREQ(uri.user.c_str(), "u@x");
  EXPECT_TRUE(uri.password.isNull());
  EXPECT_STREQ(uri.host.c_str(), "[2001:db8::1]:1080");
  EXPECT_STREQ(uri.path.c_str(), "a/b");
  EXPECT_STREQ(uri.query.c_str(), "x=1");
  EXPECT_STREQ(uri.fragment.c_str(), "f");

  uri.parse("http://me:p%3Ass@proxy:3128");
  EXPECT_STREQ(uri.user.c_str(), "me");
  EXPECT_STREQ(uri.password.c_str(), "p:ss");
  EXPECT_STREQ(uri.host.c_str(), "proxy:3128");
  EXPECT_STREQ(uri.path.c_str(), "");
  EXPECT_TRUE(uri.query.isNull());
  EXPECT_TRUE(uri.fragment.isNull());

  uri.parse("host.example?q#x?y");
  EXPECT_TRUE(uri.scheme.isNull());
  EXPECT_TRUE(uri.user.isNull());
  EXPECT_STREQ(uri.host.c_str(), "host.example");
  EXPECT_STREQ(uri.path.c_str(), "");
  EXPECT_STREQ(uri.query.c_str(), "q");
  EXPECT_STREQ(uri.fragment.c_str(), "x?y");

  // Errors keep the earlier values.
  for (const char* bad : {"http://u:p:q@host", "http://[::1/x", "http://u%4@host"}) {
    try {
      uri.parse(bad);
      ADD_FAILURE() << bad;
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.type(), "EndpointInvalid") << bad;
    }
    EXPECT_STREQ(uri.host.c_str(), "host.example") << bad;
  }

  uri.parse(nullptr);
  EXPECT_TRUE(uri.host.isNull());
  EXPECT_TRUE(uri.path.isNull());

  EXPECT_STREQ(io::EndpointUri::formatPath("a/b", "x=1").c_str(), "/a/b?x=1");
  EXPECT_STREQ(io::EndpointUri::formatPath("/a", "").c_str(), "/a");
  EXPECT_STREQ(io::EndpointUri::formatPath("", nullptr).c_str(), "/");
}

TEST(EndpointUriTest, ParseQuery) {
  plat::StringMap m = io::parseQuery("a=1&b=&k=x%20y;p=a+b", false);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_STREQ(m.at(plat::String("a")).c_str(), "1");
  EXPECT_STREQ(m.at(plat::String("b")).c_str(), "");
  EXPECT_STREQ(m.at(plat::String("k")).c_str(), "x y");
  EXPECT_STREQ(m.at(plat::String("p")).c_str(), "a+b");
  EXPECT_STREQ(io::parseQuery("p=a+b", true).at(plat::String("p")).c_str(), "a b");
  EXPECT_TRUE(io::parseQuery(nullptr, false).empty());
  for (const char* bad : {"", "a=1&a=2", "a", "=1", "a=1&", "a=1&&b=2"}) {
    try {
      io::parseQuery(bad, false);
      ADD_FAILURE() << bad;
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.type(), "EndpointInvalid") << bad;
      EXPECT_EQ(e.str(), tr("io_error_endpoint_general")) << bad;
    }
  }
}

TEST(EndpointUriTest, FileUrlToPath) {
  struct {
    const char* url;
    const char* path;  // null: an error
    const char* error;
  } cases[] = {
      {"file:///tmp/a%20b", "/tmp/a b", nullptr},
      {"FILE://localhost/tmp/a%20b", "/tmp/a b", nullptr},
      {"file:///tmp//x/../y/./z?q#f", "/tmp/y/z", nullptr},
      {"file://", "/", nullptr},
      {"file://localhost", "/", nullptr},
      {"http:///tmp", nullptr, "File URL must start with file://"},
      {"file://server/tmp", nullptr, "Unsupported server name in file:// URL"},
      {"file:///tmp/a%2Fb", nullptr, "File names may not contain '/'"},
      {"file:///tmp/a%2fb", nullptr, "File names may not contain '/'"},
      // An escaped NUL would otherwise cut the path and name another file.
      {"file:///tmp/secret%00.txt", nullptr, "File names may not contain NUL"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.path) {
      EXPECT_STREQ(io::fileUrlToPath(c.url).c_str(), c.path);
    } else {
      try {
        io::fileUrlToPath(c.url);
        ADD_FAILURE();
      } catch (plat::Exception& e) {
        EXPECT_STREQ(e.str(), c.error);
      }
    }
  }
  EXPECT_THROW(io::fileUrlToPath("file:///tmp/a%zz"), io::EndpointInvalid);
}

}  // namespace
