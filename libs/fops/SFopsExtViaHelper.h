// The RFB extension "SFops": every viewer connection with the file-transfer
// permission ("t") gets a helper of its own on its first payload.
#pragma once

#include <map>
#include <memory>

#include "kqcore/libs/rfb/Extension.h"
#include "libs/fops/SFopsConnProcess.h"

namespace io {
class MsgIpc;
}
namespace score {
class SModuleMgr;
class UserHelper;
}  // namespace score

namespace fops {

class SFopsExtViaHelper : public rfb::SExtension {
 public:
  explicit SFopsExtViaHelper(score::SModuleMgr* core);
  ~SFopsExtViaHelper() override;

  const char* getName() override { return "SFops"; }
  bool processMsg(rdr::InStream& in, rfb::Connection* conn) override;
  // Disabled: the connection's helper goes.
  void setEnabled(rfb::Connection* conn, bool enabled) override;

  // "ClientClose" to every served viewer, then every helper goes.
  void closeAll();
  SFopsConnProcess* find(rfb::Connection* conn) const;

 private:
  score::UserHelper* helper_;
  io::MsgIpc* ui_;
  std::map<rfb::Connection*, std::unique_ptr<SFopsConnProcess>> helpers_;
};

}  // namespace fops
