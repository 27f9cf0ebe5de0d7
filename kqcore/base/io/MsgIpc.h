// The named-message channel between processes and threads. Each message is
// one V4-framed message whose payload begins with the message name (U8
// length and bytes); the body is read by the Reader registered for that name
// (one reader per name; a reader may serve several names and channels).
//
// Reading is a state machine over the transport's input: start (frame
// header), name, dispatch (the reader), skip (the rest of the body). The
// input checkpoint moves after every completed state, so a reader that runs
// out of data is called again from just after the name.
//
// A message whose name nobody handles is skipped; with setReplyBadMsg it is
// answered with "badMsg" carrying the name; with closeOnGarbageName (the
// default) a name whose first byte is not above 0x40 (as a signed byte)
// closes the connection. Every failure while reading ends the connection:
// ipcError, then ipcClosed on the callback.
//
// A channel, its readers and its transport belong to one event-loop thread.
#pragma once

#include <map>

#include "kqcore/base/io/AliveGuard.h"
#include "kqcore/base/io/Ipc.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/base/rdr/OutStreamV4.h"
#include "kqcore/base/rdr/StateMachine.h"

namespace io {

class MsgIpc : public IoAcceptor, private Ipc::Callback {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void ipcClosed(MsgIpc* ipc) = 0;
    // May this message be sent (outgoing) or handled now.
    virtual bool isMsgAllowed(MsgIpc* /*ipc*/, const char* /*name*/, bool /*outgoing*/) {
      return true;
    }
    virtual void ipcError(MsgIpc* /*ipc*/, const plat::Exception& /*e*/) {}
    // Everything written so far has gone out to the peer.
    virtual void ipcWritable(MsgIpc* /*ipc*/) {}
  };

  class Reader {
   public:
    // Unregisters this reader (all its names) from `ipc` when set.
    virtual ~Reader();
    // Reads the body of one message. True: done (the rest of the body is
    // skipped). False: call again for the same message when more data has
    // arrived, with the stream where this call left it. Running out of data
    // may also let rdr::BlockException escape; the stream is then back just
    // after the name.
    virtual bool readMsg(const char* name, rdr::InStream& in, MsgIpc* ipc) = 0;
    // The channel got or lost its transport.
    virtual void ipcStateChanged(MsgIpc* /*ipc*/) {}
    // The channel is being destroyed. Default: ipc becomes null when it is m.
    virtual void ipcDestroyed(MsgIpc* m);

    // The channel this reader registered with (set by the reader itself).
    MsgIpc* ipc = nullptr;
  };

  MsgIpc(Callback* callback, const char* name, bool blocking = false, bool logDiscards = false);
  // Tells every reader ipcDestroyed, then closes the transport.
  ~MsgIpc() override;

  // Takes the transport and starts reading.
  void ioAccept(Io* io) override;

  // Replaces an earlier reader of that name.
  void addReader(const char* name, Reader* reader);
  // Removes every entry of the reader / the entry of the name. When it is
  // handling the current message, the rest of that message is skipped.
  void removeReader(Reader* reader);
  void removeReader(const char* name);
  Reader* getReader(const char* name) const;

  // Starts a message: the returned stream has the name written; write the
  // body and end it with endMsg (true to flush now). A message the callback
  // forbids throws plat::Exception "MsgIpc::writeMsg: Message not currently
  // allowed" and writes nothing. Without a transport the bytes are dropped.
  rdr::FramedOutStream& writeMsg(const char* name);
  // Drops the connection; ipcClosed on the callback only with tellCallback.
  void close(bool tellCallback);
  // Ends any message being read and hands the live transport out.
  Io* releaseIo();

  // Synchronous reading on a blocking channel: one whole message, which must
  // be called expectedName (or "badMsg") when that is not null.
  void readMessage(const char* expectedName);
  // readMessage(null) until a message of that name has been handled.
  void waitForMsg(const char* name);
  // readMessage(null) until the connection ends (rdr::EndOfStream, not
  // passed on).
  void readUntilEnd();

  // A channel owned elsewhere gets the callback of the module that runs its peer.
  void setCallback(Callback* callback) noexcept { callback_ = callback; }
  bool isConnected() const noexcept { return ipc_.isConnected(); }
  Io* getIo() const noexcept { return ipc_.getIo(); }
  const char* getName() const noexcept { return ipc_.getName(); }
  // The name of the message being (or last) read.
  const char* getLastName() const noexcept { return lastName_.c_str(); }
  void setBlocking(bool blocking) { ipc_.setBlocking(blocking); }
  void setReplyBadMsg(bool on) noexcept { replyBadMsg_ = on; }
  void setCloseOnGarbageName(bool on) noexcept { closeOnGarbageName_ = on; }
  void setLogDiscards(bool on) noexcept { logDiscards_ = on; }
  // A reader is called only once the message's frame has arrived whole (see
  // rdr::FramedInStream::frameArrived): a peer that dies in the middle of a
  // command must not have it carried out.
  void setWholeFrames(bool on) noexcept { wholeFrames_ = on; }
  // The channel carries secrets: its transport, and every later one, zeroes
  // its buffers before it frees them (the framing holds no copies).
  void setWipe(bool on);
  rdr::FramedOutStream& getOutStream() noexcept { return out_; }

 private:
  using ReaderMap = std::map<plat::String, Reader*, plat::StringLess>;
  using State = rdr::StateMachine<MsgIpc>;

  void ipcReadable(Ipc* ipc) override;
  void ipcClosed(Ipc* ipc) override;
  void ipcError(Ipc* ipc, const plat::Exception& e) override;
  void ipcWritable(Ipc* ipc) override;

  // Reads the name into lastName_, repairing invalid UTF-8.
  void readName();
  ReaderMap::iterator findReader(const char* name);
  bool stateStart();
  bool stateName();
  bool stateDispatch();
  bool stateSkip();

  void attachStreams();
  void detachStreams();
  void eraseEntry(ReaderMap::iterator it);
  // ipcStateChanged once on every distinct reader.
  void notifyReaders();
  void skipRest();

  Ipc ipc_;
  Callback* callback_;
  rdr::InStreamV4 in_;
  rdr::OutStreamV4 out_;
  State state_;
  ReaderMap readers_;
  ReaderMap::iterator current_;
  bool hasCurrent_ = false;
  // The entry the last look-up found, while it exists.
  ReaderMap::iterator lastFound_;
  size_t lastFoundLength_ = 0;
  bool hasLastFound_ = false;
  plat::String expectedName_;
  // Reused for every name, so that reading one does not allocate.
  plat::DString lastName_;
  bool logDiscards_;
  bool replyBadMsg_ = false;
  bool closeOnGarbageName_ = true;
  bool wholeFrames_ = false;
  // The current message's first frame has arrived (with wholeFrames_).
  bool frameArrived_ = false;
  bool wipe_ = false;
  AliveGuard alive_;
};

}  // namespace io
