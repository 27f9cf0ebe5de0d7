// Makes an SCTP association actively over an existing port switch and
// reports it like any connector: connected with the association (its
// handler unset, read-wanted set) or connectFailed with the association's
// closing error.
#pragma once

#include <cstdint>

#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/plat/SharedPtr.h"

namespace io {

class SctpConnector : public IoConnectorBase, public IoHandler, public SctpIo::ProgressCallback {
 public:
  SctpConnector(const plat::SharedPtr<DgramSwitch>& sw, uint16_t localPort, uint16_t remotePort);
  // Abandons an association not yet handed over (ABORT when the peer is known).
  ~SctpConnector() override;

  void cancel();

  // The association while the connector still owns it.
  SctpIo* association() const { return io_; }

 protected:
  void startConnect() override;
  void abortConnect() override { cancel(); }

  void ioReadable(Io*) override {}
  void ioWritable(Io* io) override;
  void ioShutdown(Io* io) override;
  void progress(SctpIo* io) override;

 private:
  SctpIo* io_;
  bool flush_ = false, tellHandler_ = false;
  plat::SharedPtr<DgramSwitch> switch_;
};

}  // namespace io
