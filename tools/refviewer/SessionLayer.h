// A protocol version whose version line and security phase another library
// speaks (5.0 with cipher suites): it takes the plain streams, runs until the
// server reports authentication complete, and hands back the streams that the
// rest of the session goes through. The viewer then continues with the 4.1
// message forms over them.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace refviewer {

// Takes the keys of the connection's media datagram path whenever the layer
// keys a direction anew (6.0 media over the datagram path of the transport).
class MediaKeyListener {
 public:
  enum class Kind { AesGcm, HmacSha1 };
  virtual ~MediaKeyListener() = default;
  // AES-GCM: a 16- or 32-byte key and a 12-byte nonce; HMAC-SHA1: a 64-byte
  // key and a 16-byte counter start.
  virtual void mediaKey(bool outgoing, Kind kind, const plat::MBuf<unsigned char>& key,
                        const unsigned char* nonce) = 0;
};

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
  // Set before open(): told every media key from then on. A layer without
  // protection never calls it.
  virtual void setMediaKeyListener(MediaKeyListener* /*listener*/) {}
};

}  // namespace refviewer
