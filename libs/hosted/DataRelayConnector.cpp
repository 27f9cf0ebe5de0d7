/*
 * Runs one relay join as a sequence of stream events. Once the underlying connector delivers a
 * stream, the greeting and session id go out, and ioReadable then handles messages through
 * readMessage until the relay starts the transfer and handOver passes the stream on. Errors met
 * while the stream is held go through fail, which releases stream and timers before reporting. A
 * report may destroy the connector, so nothing touches a member after fail or handOver.
 */
#include "libs/hosted/DataRelayConnector.h"

#include <cstring>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"

namespace hosted {

namespace {

plat::LogSrc relayLog("DataRelay");

// A 160-bit digest takes 160 / 8 = 20 bytes.
constexpr int kDigestLength = 20;

// The array holds 16 characters and a terminating zero, 17 bytes in all; the zero is not sent.
static_assert(sizeof(DataRelayConnector::kGreeting) == DataRelayConnector::kGreetingLength + 1);

// Thrown for a message of the wrong type or length, or out of turn. It is not a
// DataRelayException, so an owner can tell it from a refusal.
class ServerProtocolError : public plat::Exception {
 public:
  ServerProtocolError() : plat::Exception("Server protocol error") {}
};

}  // namespace

DataRelayConnector::DataRelayConnector(io::IoConnector* underlying_,
                                       const plat::MBuf<unsigned char>& sessionId_,
                                       const plat::MBuf<unsigned char>& sharedSecret_)
    : sessionId(sessionId_.data(), sessionId_.length()),
      sharedSecret(sharedSecret_.data(), sharedSecret_.length(), true),
      underlying(underlying_),
      keepAliveTimer(this),
      peerJoinTimer(this) {}

DataRelayConnector::~DataRelayConnector() {
  abortConnect();
  delete underlying;
  underlying = nullptr;
}

plat::String DataRelayConnector::reasonText(int code) {
  switch (code) {
    case 0:
      return plat::String("Invalid message");
    case 1:
      return plat::String("Unknown session Id");
    case 2:
      return plat::String("Invalid response to challenge");
    case 3:
      return plat::String("Timeout waiting for peer");
    default:
      return plat::String::format("unknown reason %d", code);
  }
}

void DataRelayConnector::startConnect() {
  // The length byte cannot carry more; cutting the id would name another
  // session.
  if (sessionId.length() > kMaxPayload) {
    delete underlying;
    underlying = nullptr;
    fail(plat::Exception(0, "Data-Relay session id too long (%d bytes, at most %d)",
                         sessionId.length(), kMaxPayload));
    return;
  }
  underlying->start(this);
}

// Clears io before the shutdown, so a later call, such as the destructor's after fail, finds no
// stream to shut down again.
void DataRelayConnector::abortConnect() {
  keepAliveTimer.stop();
  peerJoinTimer.stop();
  if (!io) return;
  io::Io* held = io;
  io = nullptr;
  held->shutdown(false, false);
}

void DataRelayConnector::fail(const plat::Exception& e) {
  abortConnect();
  failed(e);
}

void DataRelayConnector::connected(io::IoConnector*, io::Io* newIo) {
  relayLog.debug("Underlying %s connection established", underlying->connectionType(false).c_str());
  newIo->setHandler(this, true);
  abortConnect();
  io = newIo;
  delete underlying;
  underlying = nullptr;
  try {
    io->in->setCheckpoint();
    // No flush is needed here, because send flushes after the session message.
    io->out->writeBytes(kGreeting, kGreetingLength);
    send(kSession, sessionId.data(), sessionId.length());
  } catch (plat::Exception& e) {
    fail(e);
    return;
  }
  // A negative limit leaves this timer stopped; keep-alives run either way.
  if (peerJoinTimeoutMs >= 0) peerJoinTimer.start(peerJoinTimeoutMs);
  keepAliveTimer.start(kKeepAliveMs);
}

void DataRelayConnector::connectFailed(io::IoConnector*, const plat::Exception& e) {
  failed(e);
}

// The wire form is type, version 0, payload length, payload. A keep-alive is 02 00 00, and a
// challenge response begins 01 00 14 for its 20 bytes.
void DataRelayConnector::send(MessageType type, const unsigned char* payload, int length) {
  PLAT_ASSERT(length >= 0 && length <= kMaxPayload);
  io->out->writeU8(type);
  io->out->writeU8(0);
  io->out->writeU8(uint8_t(length));
  if (length > 0) io->out->writeBytes(payload, length);
  io->out->flush();
}

void DataRelayConnector::ioReadable(io::Io*) {
  // Messages may arrive together; no more input need follow them.
  for (;;) {
    bool started;
    try {
      started = readMessage();
    } catch (rdr::BlockException&) {
      // The message is incomplete. Reading resumes from the last checkpoint, so the next call
      // starts again at the type byte.
      return;
    } catch (rdr::EndOfStream&) {
      // The relay or the network closed the stream.
      fail(plat::Exception("Data-Relay ioShutdown"));
      return;
    } catch (plat::Exception& e) {
      fail(e);
      return;
    }
    if (started) {
      handOver();
      return;
    }
  }
}

bool DataRelayConnector::readMessage() {
  rdr::InStream* in = io->in;
  uint8_t type = in->readU8();
  uint8_t version = in->readU8();
  int length = in->readU8();
  if (version != 0) throw plat::Exception("Unsupported protocol version");
  unsigned char payload[kMaxPayload];
  const uint8_t* bytes = in->readBytes(payload, length);
  if (bytes != payload && length > 0) std::memcpy(payload, bytes, size_t(length));
  // Marks this message as consumed. Whatever follows it, application bytes behind START_TRANSFER
  // included, stays unread in the stream.
  in->setCheckpoint();

  switch (type) {
    case kFailed: {
      if (length != 1) throw ServerProtocolError();
      plat::String text =
          plat::String::format("Session rejected: %s", reasonText(payload[0]).c_str());
      relayLog.debug("received FAILED: %s", text.c_str());
      throw DataRelayException(text.c_str());
    }
    case kChallenge:
      if (challengeReceived || length < kMinChallenge) throw ServerProtocolError();
      relayLog.debug("received CHALLENGE");
      challengeReceived = true;
      answerChallenge(payload, length);
      return false;
    case kKeepAliveAck:
      if (length != 0) throw ServerProtocolError();
      relayLog.debug("received KEEP_ALIVE_ACK");
      return false;
    case kStartTransfer:
      if (!challengeReceived || length != 0) throw ServerProtocolError();
      relayLog.debug("received START_TRANSFER");
      send(kStartTransferAck, nullptr, 0);
      return true;
    default:
      throw ServerProtocolError();
  }
}

// Hashes the secret, the session id and the challenge in that order; another order would give a
// digest the relay does not expect.
void DataRelayConnector::answerChallenge(const unsigned char* challenge, int length) {
  unsigned char digest[kDigestLength];
  crypto::Sha sha(160, true);
  sha.update(sharedSecret.length(), sharedSecret.data());
  sha.update(sessionId.length(), sessionId.data());
  sha.update(length, challenge);
  sha.final(digest, sizeof digest);
  send(kChallengeResponse, digest, kDigestLength);
}

void DataRelayConnector::handOver() {
  // The peer-join limit is over too: a late expiry would report a second
  // time.
  keepAliveTimer.stop();
  peerJoinTimer.stop();
  io::Io* stream = io;
  // With io cleared, a destructor run inside the report leaves the stream to its new owner.
  io = nullptr;
  stream->setHandler(nullptr, false);
  IoConnectorBase::connected(stream);
}

bool DataRelayConnector::handleTimeout(plat::Timer* timer) {
  if (timer == &keepAliveTimer) {
    try {
      send(kKeepAlive, nullptr, 0);
    } catch (plat::Exception& e) {
      fail(e);
      return false;
    }
    // True keeps the timer repeating. After fail the connector may be gone, so those paths return
    // false at once.
    return true;
  }
  if (timer == &peerJoinTimer) {
    fail(plat::Exception("Peer did not join Data-Relay session"));
    return false;
  }
  return IoConnectorBase::handleTimeout(timer);
}

void DataRelayConnector::ioShutdown(io::Io*) {
  // The transport deletes itself after this call.
  io = nullptr;
  fail(plat::Exception("Data-Relay ioShutdown"));
}

}  // namespace hosted
