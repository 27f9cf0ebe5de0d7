/*
 * Asks the directory for a code with one POST made from the constructor, then turns the outcome
 * into a single codeResult call. A good answer arrives in jsonReceived; a refused request, or an
 * answer that cannot be read, ends in requestFailed. The pointers handed to the callback are good
 * only during that call.
 */
#include "libs/hostedremoteaccess/DirCodeGenerate.h"

#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/hostedremoteaccess/CapsClient.h"

namespace hostedremoteaccess {

namespace {

plat::LogSrc vlog("DirCodeGenerate");

}  // namespace

// callback_ is set before the body starts the request, so an answer always finds it. The callback
// is not owned and must outlive this object.
DirCodeGenerate::DirCodeGenerate(CapsCredProvider& creds, Callback* callback, const char* serverId)
    : CapsOp(creds), callback_(callback) {
  vlog.debug("Generate Vessin code for %s", serverId);
  startRequest(plat::String::format("/directory/1.0/servers/%s/code", serverId).c_str(),
               CapsClient::kDirectoryKey, "POST", true);
}

DirCodeGenerate::~DirCodeGenerate() = default;

void DirCodeGenerate::jsonReceived(CapsRequest* request, plat::JsonObject& answer) {
  plat::String code;
  plat::Time expiry = 0;
  // Both members are read before anything is reported, so a code with a missing or unreadable
  // expiry counts as a failure. The callback stays outside the try: an exception it throws must
  // not be taken for bad JSON and answered a second time.
  try {
    code = plat::String(answer.get("code")->asString().c_str());
    expiry = answer.get("expiry")->asTime();
  } catch (const plat::Exception& e) {
    // The exception is a temporary that dies when this statement ends, so a callback that wants to
    // keep the error has to copy it.
    requestFailed(request, hosted::HostedException(hosted::HostedException::kApplication,
                                                   hosted::kCodeJson, e.str()));
    // Without this return the callback would be called twice, the second time with an empty code.
    return;
  }
  vlog.debug("Got Vessin code %s", code.c_str());
  // The last statement on purpose to keep: `code` is a local, so its text is valid only during the
  // call, and no member is used afterwards.
  callback_->codeResult(code.c_str(), expiry, nullptr);
}

// Also the end of the road for unreadable answers from jsonReceived, so failures of both kinds are
// logged and reported in one place.
void DirCodeGenerate::requestFailed(CapsRequest*, const hosted::HostedException& error) {
  vlog.info("Generate Vessin code failed: %s", error.str());
  callback_->codeResult(nullptr, 0, &error);
}

}  // namespace hostedremoteaccess
