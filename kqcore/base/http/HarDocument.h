// The request log in the HTTP Archive format 1.2: one process-wide JSON
// document in which each HTTP client is a page and each completed request
// an entry. Credentials and cookies in headers are shown as "***".
#pragma once

#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/SharedPtr.h"

namespace http {

class HttpRequest;

class HarDocument : public plat::JsonObject {
 public:
  HarDocument();

  // The process-wide document, made on first use.
  static HarDocument& instance();

  // A page started at `start` (wall clock); returns its id ("client_N").
  plat::String addPage(plat::Time start);
  // The entry of a completed request.
  void addEntry(const char* pageId, const HttpRequest& request);

 private:
  plat::SharedPtr<plat::JsonArray> pages;
  plat::SharedPtr<plat::JsonArray> entries;
};

// "YYYY-MM-DDThh:mm:ss.mmm+00:00" of a wall-clock time.
plat::String formatHarTime(plat::Time t);

// Whether a header's value is a secret that the log must not show.
bool isSecretHeader(const char* name);

}  // namespace http
