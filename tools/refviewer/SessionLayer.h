// A protocol version whose version line and security phase another library
// speaks (5.0 with cipher suites): it takes the plain streams, runs until the
// server reports authentication complete, and hands back the streams that the
// rest of the session goes through. The viewer then continues with the 4.1
// message forms over them.
#pragma once

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace refviewer {

class SessionLayer {
 public:
  virtual ~SessionLayer() = default;

  // From the server's version line to the end of authentication. Throws
  // ViewerError (or a stream exception) when the server refuses or fails.
  virtual void open(rdr::InStream& plainIn, rdr::OutStream& plainOut) = 0;
  // The major and minor version spoken.
  virtual int versionMajor() const = 0;
  virtual int versionMinor() const = 0;
  // The streams under the message framing once open() has returned; they
  // may change only inside filterMessage.
  virtual rdr::InStream& in() = 0;
  virtual rdr::OutStream& out() = 0;
  // Offered every server message after open() with its type read and the
  // body in `msg`: true when the layer took it (the viewer skips what is
  // left of it), false for the viewer to handle.
  virtual bool filterMessage(int type, rdr::InStream& msg) = 0;
  // A message the layer took has been left (the framing below is past it):
  // the point at which the incoming keys may change.
  virtual void messageTaken() = 0;
};

}  // namespace refviewer
