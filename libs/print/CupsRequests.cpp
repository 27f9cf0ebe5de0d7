// The IPP requests the server sends to the local CUPS server.
#include <cstdio>

#include "libs/print/CupsApi.h"
#include "libs/print/CupsBindings.h"

namespace cups {

using namespace print::cupslib;

namespace {

// The request header of libraries that predate ippNewRequest, whose request
// record was public.
struct LegacyIpp {
  int state;
  unsigned char version[2];
  int opStatus;
  int requestId;
};

Ipp* newRequest(int op) {
  if (has_ippNewRequest()) return ippNewRequest()(op);
  Ipp* ipp = ippNew()();
  if (!ipp) return nullptr;
  auto* legacy = reinterpret_cast<LegacyIpp*>(ipp);
  legacy->opStatus = op;
  legacy->requestId = 1;
  Lang* lang = cupsLangGet()(nullptr);
  ippAddString()(ipp, kTagOperation, kTagCharset, "attributes-charset", nullptr,
                 cupsLangEncoding()(lang));
  ippAddString()(ipp, kTagOperation, kTagLanguage, "attributes-natural-language", nullptr,
                 lang ? lang->language : "C");
  return ipp;
}

// The queue's IPP URI on this machine; the name is reduced to queue-name bytes
// first so that it can only ever name that one queue.
std::string printerUri(const std::string& queue) {
  char uri[1024];
  std::string resource = "/printers/" + queue;
  if (has_httpAssembleURI()) {
    if (httpAssembleURI()(kUriCodingAll, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                          resource.c_str()) >= 0)
      return uri;
  }
  snprintf(uri, sizeof uri, "%s://%s%s", "ipp", "localhost", resource.c_str());
  return uri;
}

}  // namespace

// One operation on one queue: the connection, the request and the response,
// all released when it ends.
class IppRequest {
 public:
  IppRequest(const char* queue, int op) : queue_(print::cupsQueueName(queue)) {
    http_ = httpConnect()(cupsServer()(), ippPort()());
    if (!http_) return;
    request_ = newRequest(op);
    if (request_)
      ippAddString()(request_, kTagOperation, kTagUri, "printer-uri", nullptr,
                     printerUri(queue_).c_str());
  }
  ~IppRequest() {
    if (request_) ippDelete()(request_);
    if (response_) ippDelete()(response_);
    if (http_) httpClose()(http_);
  }
  IppRequest(const IppRequest&) = delete;
  IppRequest& operator=(const IppRequest&) = delete;

  const char* queue() const { return queue_.c_str(); }
  Ipp* request() const { return request_; }

  // True when a response came back; the request is consumed either way.
  bool send(const char* resource, const char* file = nullptr) {
    if (!request_) return false;
    Ipp* req = request_;
    request_ = nullptr;
    response_ = cupsDoFileRequest()(http_, req, resource, file);
    return response_ != nullptr;
  }
  Ipp* response() const { return response_; }

 private:
  std::string queue_;
  Http* http_ = nullptr;
  Ipp* request_ = nullptr;
  Ipp* response_ = nullptr;
};

namespace {

// An empty allowed name would itself be a name to match. Without a user the
// queue allows only the group with no name, which no one belongs to (a denied
// "all" would mean no one is denied).
void addAllowedUser(Ipp* ipp, const char* user) {
  ippAddString()(ipp, kTagPrinter, kTagName, "requesting-user-name-allowed", nullptr,
                 user && *user ? user : "@");
}

}  // namespace

}  // namespace cups

namespace print {

using namespace cupslib;

bool cupsAddPrinter(const char* queue, const char* description, const char* ppdPath,
                    const char* deviceId, const char* allowedUser, const char* format) {
  cups::IppRequest r(queue, kOpAddModifyPrinter);
  cupsLog().info("Adding printer %s", r.queue());
  if (Ipp* ipp = r.request()) {
    std::string device =
        std::string("ktvq:/") + (format ? format : "") + "/" + (deviceId ? deviceId : "");
    ippAddString()(ipp, kTagPrinter, kTagUri, "device-uri", nullptr, device.c_str());
    ippAddBoolean()(ipp, kTagPrinter, "printer-is-accepting-jobs", 1);
    ippAddInteger()(ipp, kTagPrinter, kTagEnum, "printer-state", kPrinterIdle);
    ippAddString()(ipp, kTagPrinter, kTagText, "printer-info", nullptr,
                   description ? description : "");
    ippAddString()(ipp, kTagPrinter, kTagName, "printer-error-policy", nullptr, "abort-job");
    cups::addAllowedUser(ipp, allowedUser);
  }
  return r.send("/admin/", ppdPath);
}

bool cupsDeletePrinter(const char* queue) {
  cups::IppRequest r(queue, kOpDeletePrinter);
  cupsLog().info("Removing printer %s", r.queue());
  return r.send("/admin/");
}

bool cupsSetAllowedUsers(const char* queue, const char* user) {
  cups::IppRequest r(queue, kOpAddModifyPrinter);
  cupsLog().info("Setting allowed users for '%s' to '%s'", r.queue(), user ? user : "");
  if (r.request()) cups::addAllowedUser(r.request(), user);
  return r.send("/admin/");
}

std::optional<std::string> cupsGetDeviceUri(const char* queue) {
  cups::IppRequest r(queue, kOpGetPrinterAttributes);
  if (r.request())
    ippAddString()(r.request(), kTagOperation, kTagKeyword, "requested-attributes", nullptr,
                   "device-uri");
  if (!r.send("/")) return std::nullopt;
  IppAttribute* attr = ippFindAttribute()(r.response(), "device-uri", kTagUri);
  if (!attr) return std::nullopt;
  const char* text = ippGetString()(attr, 0, nullptr);
  if (!text) return std::nullopt;
  return std::string(text);
}

}  // namespace print
