// Test doubles for the SCTP streams: a fake clock driving the thread's
// timers, a transport that records what is sent, an association stand-in
// that the streams talk to, and DATA chunk builders.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/SctpChunks.h"
#include "kqcore/base/io/SctpDebug.h"
#include "kqcore/base/io/SctpStreamCallback.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace sctptest {

using Bytes = std::vector<uint8_t>;

// Monotonic time of the test, in 100-ns units; starts well away from 0.
inline plat::Time& fakeNow() {
  static plat::Time now = 1000000000;
  return now;
}
inline plat::Time readFakeNow() {
  return fakeNow();
}

// The thread's timers on the fake clock.
struct FakeTimers {
  plat::TimerManager manager;
  FakeTimers() { manager.setClock(&readFakeNow); }
  // Moves the clock in steps of at most 1 ms, running due timers.
  void advanceMs(int ms) {
    manager.processTimers();
    for (int i = 0; i < ms; i++) {
      fakeNow() += 10000;
      manager.processTimers();
    }
  }
  void runDue() { manager.processTimers(); }
};

class RecordingDgram : public io::Dgram {
 public:
  void send(int count, const rdr::Bytes* r) override {
    if (dropNext > 0) {
      dropNext--;
      throw io::DgramDropException();
    }
    if (failNext) {
      failNext = false;
      throw plat::Exception("send failed");
    }
    Bytes d;
    for (int i = 0; i < count; i++) d.insert(d.end(), r[i].data, r[i].data + r[i].length);
    sent.push_back(d);
  }
  std::optional<rdr::Bytes> receive() override { return std::nullopt; }
  void setHandler(io::DgramHandler*) override {}
  const char* displayName() override { return "recording"; }
  const char* myEndpoint() override { return "recording"; }
  int mtu() override { return mtuValue; }
  int64_t maxRate() override { return rate; }
  void* attachment() override { return attached; }
  void setAttachment(void* a) override { attached = a; }

  std::vector<Bytes> sent;
  int dropNext = 0;
  bool failNext = false;
  int mtuValue = 1500;
  int64_t rate = -1;
  void* attached = nullptr;
};

class FakeAssoc : public io::SctpStreamCallback {
 public:
  io::SctpState state() override { return assocState; }
  int mtu() override { return mtuValue; }
  io::Dgram* dgram() override { return &link; }
  plat::Time now() override { return fakeNow(); }
  void startPacket(io::SctpPacketWriter& p) override {
    io::writeCommonHeader(p, 9899, 40000, peerTagValue);
  }
  uint32_t peerTag() override { return peerTagValue; }
  io::SctpDebug& debug() override { return trace; }
  void transportError(const plat::Exception& e) override { errors.push_back(e.str()); }
  void failTimedOut() override { timedOut++; }
  void rethrowError() override {
    if (!errors.empty()) throw plat::Exception(errors.back().c_str());
  }
  void markReadable() override { readable++; }
  void markWritable() override { writable++; }
  int& errorCount() override { return errorCounter; }
  io::SctpInStream* inStream() override { return in; }

  io::SctpState assocState = io::SctpState::Established;
  int mtuValue = 1500;
  uint32_t peerTagValue = 0x0badcafe;
  io::SctpDebug trace{3};
  RecordingDgram link;
  std::vector<std::string> errors;
  int timedOut = 0, readable = 0, writable = 0, errorCounter = 0;
  io::SctpInStream* in = nullptr;
};

// One DATA chunk; flags B and E unless `flags` says otherwise.
inline Bytes dataChunk(uint32_t tsn, uint16_t ssn, const std::string& payload, int flags = -1,
                       uint16_t sid = 0) {
  rdr::MemOutStream os;
  io::writeDataChunk(os, false, false, tsn, sid, ssn, payload.data(), int(payload.size()));
  Bytes b(os.data(), os.data() + os.length());
  if (flags >= 0) b[1] = uint8_t(flags);
  return b;
}

inline io::SctpChunkView viewOf(const Bytes& b) {
  return {(b[2] << 8) | b[3], b.data()};
}

// The chunks of a sent packet.
inline std::vector<io::SctpChunkView> chunksOf(const Bytes& packet) {
  io::SctpPacketReader r;
  if (!r.parse(int(packet.size()), packet.data())) return {};
  return r.chunks;
}

}  // namespace sctptest
