/*
 * Reads a header block line by line into a map that ignores the case of names. parse sets a
 * checkpoint after each line it has stored and counts it in lineCount, so a call that broke off
 * for lack of input can be repeated: 0 means the first line is still due, anything else goes on
 * with fields. Subclasses only interpret the first line.
 */
#include "kqcore/base/http/HttpHeaderParser.h"

#include <cstring>

#include "kqcore/base/http/HttpParseException.h"
#include "kqcore/base/plat/NumParse.h"

namespace http {

namespace {

// Copies [begin, end) into the field, cut to fit.
template <int N>
void setField(char (&field)[N], const char* begin, const char* end) {
  // bufAppend adds to what is there, so the field has to be empty first.
  field[0] = '\0';
  plat::bufAppend(field, N, begin, int(end - begin));
}

}  // namespace

HttpHeaderParser::HttpHeaderParser(rdr::InStream* in) : in_(in) {
  line_.reserve(1024);
}

bool HttpHeaderParser::readLine(bool endEndsBlock) {
  bool hadNul = false;
  try {
    in_->readLine(line_, kMaxLine, &hadNul, false);
  } catch (rdr::StringTooLongException&) {
    throw HttpParseException("Line exceeds maximum length");
  } catch (rdr::EndOfStream&) {
    // At the first line an end of input is an error; among the fields it closes the block like an
    // empty line.
    if (!endEndsBlock) throw;
    return false;
  }
  if (hadNul) throw HttpParseException("Line has embedded nul");
  return !line_.empty();
}

void HttpHeaderParser::parse() {
  if (lineCount == 0) {
    readLine(false);
    if (!parseFirstLine(line_.c_str())) throw HttpParseException("Bad first line");
    in_->setCheckpoint();
    lineCount = 1;
  } else if (lineCount > kMaxLines) {
    throw HttpParseException("Too many headers");
  }
  for (;;) {
    if (!readLine(true)) return;
    // lineCount includes the first line: after 499 fields it is 500, and one more field is
    // refused.
    if (lineCount >= kMaxLines) throw HttpParseException("Too many headers");
    addField(line_.data());
    in_->setCheckpoint();
    lineCount++;
  }
}

void HttpHeaderParser::addField(char* text) {
  if (*text == ' ' || *text == '\t') throw HttpParseException("Unsupported 'obs-fold' header");
  char* colon = std::strchr(text, ':');
  if (!colon) throw HttpParseException("No colon in header");
  *colon = '\0';
  const char* value = colon + 1;
  while (*value == ' ' || *value == '\t') value++;
  auto it = headers.find(text);
  if (it == headers.end()) {
    headers.emplace(plat::String(text), plat::String(value));
  } else if (it->second.isNull()) {
    it->second = plat::String(value);
  } else {
    // A repeated name becomes one list in order of arrival: 1 and then 2 give 1,2.
    it->second = plat::String::format("%s,%s", it->second.c_str(), value);
  }
}

const char* HttpHeaderParser::getHeader(const char* name) const {
  return findHeader(headers, name);
}

bool HttpResponseHeaderParser::parseFirstLine(const char* line) {
  const char* sp = std::strchr(line, ' ');
  if (!sp || sp == line) return false;
  const char* code = sp + 1;
  const char* sp2 = std::strchr(code, ' ');
  // The blank after the code is required even with an empty reason: "HTTP/1.1 204 " passes,
  // "HTTP/1.1 200" does not.
  if (!sp2 || sp2 == code) return false;
  plat::String digits(plat::strDup(code, int(sp2 - code)));
  int value;
  try {
    value = plat::parseInt(digits, 10, nullptr, 100, 999);
  } catch (plat::BadNum&) {
    return false;
  }
  // Only plain digits: no sign, blank or base prefix.
  for (const char* p = digits; *p; p++)
    if (*p < '0' || *p > '9') return false;
  setField(version, line, sp);
  status = value;
  return true;
}

bool HttpRequestHeaderParser::parseFirstLine(const char* line) {
  const char* sp = std::strchr(line, ' ');
  if (!sp) return false;
  const char* sp2 = std::strchr(sp + 1, ' ');
  if (!sp2) return false;
  setField(method, line, sp);
  setField(target, sp + 1, sp2);
  setField(version, sp2 + 1, sp2 + 1 + std::strlen(sp2 + 1));
  return true;
}

}  // namespace http
