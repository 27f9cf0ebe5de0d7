// The resumable reader of an HTTP/1.1 header block: the first line (a status
// or request line, by subclass), then header fields up to the empty line.
// When the stream runs dry, parse lets rdr::BlockException pass with the
// stream back at the last complete line; called again later it goes on where
// it stopped, so no line is read twice.
//
// Limits: a line holds at most 8192 bytes and no NUL; a block holds at most
// 499 fields after its first line. Folded (continuation) lines are refused.
#pragma once

#include "kqcore/base/http/HttpSyntax.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/rdr/InStream.h"

namespace http {

class HttpHeaderParser {
 public:
  static constexpr int kMaxLine = 8192;
  static constexpr int kMaxLines = 500;

  // `in` is not owned.
  explicit HttpHeaderParser(rdr::InStream* in);
  HttpHeaderParser(const HttpHeaderParser&) = delete;
  HttpHeaderParser& operator=(const HttpHeaderParser&) = delete;
  virtual ~HttpHeaderParser() = default;

  // Returns when the block is complete; throws HttpParseException on
  // malformed input. After a complete block it reads a further block (a
  // trailer) into the same map, without a first line.
  void parse();
  // The stream to read from from now on (not owned).
  void setInput(rdr::InStream* in) { in_ = in; }
  // The value under `name` (case ignored), or null.
  const char* getHeader(const char* name) const;

  HttpHeaderMap headers;
  int lineCount = 0;

 protected:
  // False marks the line malformed.
  virtual bool parseFirstLine(const char* line) = 0;

 private:
  // False at an empty line, or at the end of the input when endEndsBlock
  // (else rdr::EndOfStream passes).
  bool readLine(bool endEndsBlock);
  void addField(char* text);

  rdr::InStream* in_;
  plat::DString line_;
};

class HttpResponseHeaderParser : public HttpHeaderParser {
 public:
  using HttpHeaderParser::HttpHeaderParser;

  char version[10] = {};
  int status = -1;

 protected:
  bool parseFirstLine(const char* line) override;
};

class HttpRequestHeaderParser : public HttpHeaderParser {
 public:
  using HttpHeaderParser::HttpHeaderParser;

  char method[16] = {};
  char target[512] = {};
  char version[10] = {};

 protected:
  bool parseFirstLine(const char* line) override;
};

}  // namespace http
