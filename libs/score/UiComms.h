// The core's end of the channel "Ui" to the user-interface process. It tells
// the user interface about features, connections and the desktop state and
// carries both status databases; it turns the user interface's requests
// (disconnect, reload, locale, status refresh, quit) into core operations.
//
// Bodies are read whole: when one has not fully arrived the channel calls
// again from the start of the body. Main thread only; log source "UiComms".
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/String.h"

namespace feature {
class FeatureManager;
}
namespace svr {
class SConn;
}

namespace score {

class TvqServerCore;

class UiComms : public io::MsgIpc::Reader {
 public:
  explicit UiComms(TvqServerCore* core);
  ~UiComms() override;
  UiComms(const UiComms&) = delete;
  UiComms& operator=(const UiComms&) = delete;

  void addRemConn(svr::SConn* conn, bool added);
  void desktopStarted(bool started);
  void updateFeatures(feature::FeatureManager* features);
  void showStatus();
  // Reloads first, so that the options show current values.
  void showOptions(const char* page);
  // One "addRemConn" for every authenticated connection.
  void sendAllConns();

  // Null until the user interface reports it.
  const char* getUiLocale() const noexcept { return uiLocale_.get(); }
  io::MsgIpc& channel() noexcept { return channel_; }

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

 private:
  void sendEmpty(const char* name);

  TvqServerCore* core_;
  io::MsgIpc channel_;
  plat::String uiLocale_;
};

}  // namespace score
