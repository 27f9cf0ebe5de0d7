// One request for a one-time code from the directory, under the server's own
// credentials. It answers once through its callback; deleting it abandons the
// request without an answer. Main thread only.
#pragma once

#include "kqcore/base/plat/Time.h"
#include "libs/hosted/HostedException.h"
#include "libs/hostedremoteaccess/CapsRequest.h"

namespace hostedremoteaccess {

class DirCodeGenerate : public CapsOp {
 public:
  class Callback {
   public:
    // Either a code and its expiry, or (code null, expiry 0) the error.
    virtual void codeResult(const char* code, plat::Time expiry,
                            const hosted::HostedException* error) = 0;
    virtual ~Callback() = default;
  };

  // Starts at once.
  DirCodeGenerate(CapsCredProvider& creds, Callback* callback, const char* serverId);
  ~DirCodeGenerate() override;
  DirCodeGenerate(const DirCodeGenerate&) = delete;
  DirCodeGenerate& operator=(const DirCodeGenerate&) = delete;

  void requestFailed(CapsRequest* request, const hosted::HostedException& error) override;

 protected:
  void jsonReceived(CapsRequest* request, plat::JsonObject& answer) override;

 private:
  Callback* callback_;
};

}  // namespace hostedremoteaccess
