// "EncoderConfig": the viewer sends configuration data (s16 encoding number,
// then the encoder's own layout) to one of the pixel encoders of its
// connection's writer, for example the JPEG quality. One instance serves
// every connection.
#pragma once

#include <cstddef>
#include <map>

#include "kqcore/libs/rfb/Extension.h"

namespace rfbext {

class SEncoderConfigExtension : public rfb::SExtension {
 public:
  static SEncoderConfigExtension& instance();

  const char* getName() override { return "EncoderConfig"; }
  bool processMsg(rdr::InStream& is, rfb::Connection* conn) override;
  void setEnabled(rfb::Connection* conn, bool enabled) override;
  void init(rfb::Connection* conn, bool start) override;

  // Connections in the middle of a configuration message.
  size_t pendingCount() const noexcept { return pending.size(); }

 private:
  // The encoding whose configuration is being read. The number rather than
  // the encoder: the writer owns the encoder and may be replaced meanwhile.
  std::map<rfb::Connection*, int> pending;
};

}  // namespace rfbext
