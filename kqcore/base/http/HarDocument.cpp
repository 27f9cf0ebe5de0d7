/*
 * Builds the HAR log as a JSON tree that grows with each page and entry. The constructor puts the
 * pages and entries arrays into the log object and keeps shared pointers to them, so addPage and
 * addEntry extend the document by appending. An entry names its page by the id that addPage
 * returned. Response header values pass through isSecretHeader before they are written.
 */
#include "kqcore/base/http/HarDocument.h"

#include <climits>
#include <cstring>

#include "kqcore/base/http/HttpRequest.h"
#include "kqcore/base/http/UserAgent.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Date.h"

namespace http {

namespace {

using plat::JsonArray;
using plat::JsonObject;
using plat::SharedPtr;

SharedPtr<JsonObject> object() {
  return SharedPtr<JsonObject>(new JsonObject);
}

SharedPtr<JsonArray> array() {
  return SharedPtr<JsonArray>(new JsonArray);
}

// Milliseconds of a 100-ns difference, truncated and clamped to 32 bits.
int64_t ms(plat::Time diff) {
  // The division rounds toward zero: 199999 units give 19, not 20.
  int64_t v = diff / plat::kTimeUnitsPerMs;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return v;
}

}  // namespace

bool isSecretHeader(const char* name) {
  for (const char* secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
    if (strcasecmp(name, secret) == 0) return true;
  return false;
}

plat::String formatHarTime(plat::Time t) {
  plat::DString s;
  plat::formatIso8601Utc(s, t, true);
  int len = s.length();
  // The numeric offset replaces a trailing Z, so 03:04:05.678Z becomes 03:04:05.678+00:00. The
  // length test keeps an empty string from being indexed at -1.
  if (len > 0 && s.c_str()[len - 1] == 'Z') s.truncate(len - 1);
  s.append("+00:00");
  return plat::String(s.c_str());
}

HarDocument::HarDocument() : pages(array()), entries(array()) {
  auto log = object();
  log->setString("version", "1.2");
  auto creator = object();
  creator->setString("name", os::AppInfo::getDisplayNameNoMark(true));
  creator->setString("version", productVersion().c_str());
  log->set("creator", creator);
  log->set("pages", pages);
  log->set("entries", entries);
  set("log", log);
}

HarDocument& HarDocument::instance() {
  // The document is not deleted, so it stays usable while static objects are destroyed at exit.
  static HarDocument* doc = new HarDocument;
  return *doc;
}

plat::String HarDocument::addPage(plat::Time start) {
  // The current page count is the new number; ids stay unique because this class only appends
  // pages.
  int n = pages->size();
  plat::String id = plat::String::format("client_%d", n);
  auto page = object();
  page->setString("startedDateTime", formatHarTime(start).c_str());
  page->setString("id", id);
  page->setString(
      "title",
      plat::String::format("%s, client %d", os::AppInfo::getDisplayNameNoMark(true), n).c_str());
  auto timings = object();
  // In HAR, -1 says that a timing is not available.
  timings->setNumber("onContentLoad", -1);
  timings->setNumber("onLoad", -1);
  page->set("pageTimings", timings);
  pages->append(page);
  return id;
}

void HarDocument::addEntry(const char* pageId, const HttpRequest& r) {
  // A negative connect time marks a reused connection, for which the blocked phase lasts until the
  // send. With start at 100 ms, connect at 120, send at 150 and end at 250, a new connection gives
  // blocked 20, connect 30 and wait 100; a reused one gives 50, -1 and 100.
  bool reused = r.connectTime() < 0;
  int64_t blocked = ms((reused ? r.sendTime() : r.connectTime()) - r.startTime());
  int64_t connect = reused ? -1 : ms(r.sendTime() - r.connectTime());
  int64_t wait = ms(r.endTime() - r.sendTime());
  // The request's times are monotonic, so the time elapsed since its start is taken off the
  // current wall-clock time.
  plat::Time wallStart = plat::getTime() + r.startTime() - plat::getMonoTime();
  auto body = r.responseBody();
  int bodySize = body ? body->length() : 0;

  auto entry = object();
  entry->setString("startedDateTime", formatHarTime(wallStart).c_str());
  entry->setString("pageref", pageId);
  // The -1 of a reused connection is a marker and must not lower the sum.
  entry->setNumber("time", blocked + (connect > 0 ? connect : 0) + wait);

  auto request = object();
  request->setString("method", r.method());
  request->setString("url", r.url());
  request->setString("httpVersion", "HTTP/1.1");
  request->set("cookies", array());
  // Request headers are logged as an empty array, so masking is needed for the response only.
  request->set("headers", array());
  request->set("queryString", array());
  request->setNumber("headersSize", -1);
  request->setNumber("bodySize", r.requestBody().length());
  entry->set("request", request);

  auto response = object();
  response->setNumber("status", r.status());
  response->setString("statusText", statusText(r.status()));
  response->setString("httpVersion", "HTTP/1.1");
  response->set("cookies", array());
  response->setString("redirectURL", "");
  auto headers = array();
  for (auto& h : r.responseHeaders()) {
    auto header = object();
    header->setString("name", h.first);
    header->setString(
        "value", isSecretHeader(h.first) ? plat::ConfigParameter::kSecretMask : h.second.c_str());
    headers->append(header);
  }
  response->set("headers", headers);
  auto content = object();
  content->setNumber("size", bodySize);
  const char* type = findHeader(r.responseHeaders(), "Content-Type");
  content->setString("mimeType", type ? type : "text/plain");
  response->set("content", content);
  response->setNumber("headersSize", -1);
  response->setNumber("bodySize", bodySize);
  entry->set("response", response);

  auto timings = object();
  timings->setNumber("blocked", blocked);
  timings->setNumber("dns", -1);
  timings->setNumber("connect", connect);
  // wait covers everything from the send to the end, so send and receive are 0 and the phases
  // still add up to the entry's time.
  timings->setNumber("send", 0);
  timings->setNumber("wait", wait);
  timings->setNumber("receive", 0);
  entry->set("timings", timings);
  entry->set("cache", object());
  entries->append(entry);
}

}  // namespace http
