// The hook every closing connection reports to. At most one implementation
// is installed; without one a do-nothing default answers.
#pragma once

namespace rfb {
class ConnClose;
}

namespace svr {

class SConn;

class SAnalytics {
 public:
  virtual ~SAnalytics() = default;
  virtual void connectionClosed(SConn* /*conn*/, const rfb::ConnClose& /*reason*/) {}

  // A second installation is the fatal assertion "!sAnlImpl".
  static void setInstance(SAnalytics* impl);
  static void clearInstance();
  static SAnalytics& instance();
};

}  // namespace svr
