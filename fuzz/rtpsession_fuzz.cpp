// The 6.0 RTP session on the server's side, with a fake transport and
// clock: the viewer's offers and answers, the server's own offers, and the
// datagrams it routes to tracks by SSRC or holds until their SSRC is mapped.
//
// Input: a byte of flags (bit 0: the owner attaches an audio sender, bit 1:
// no video sender), then records of an operation byte, a u16 length and a
// payload. Operation % 5: 0 the payload is the viewer's offer (operation
// bit 3: cancel a local offer of ours), answered at once (bit 4:
// provisionally); 1 the server offers and the payload is the viewer's
// answer; 2 the server offers and the viewer answers it as a viewer does;
// 3 the payload arrives as a datagram; 4 the clock moves by the payload's
// first u16 in milliseconds and the timers run.
//
// Beside the sanitizers: every description the server writes reads back
// and writes out to the same text, and no more datagrams are held than the
// session's bound.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzInput.h"
#include "kqcore/libs/rtp/RtpTestPeer_test.h"

namespace {

using rtp::test::fakeNow;

// A description of the server's must read back to itself.
void checkWritten(const plat::String& text) {
  rtp::SdpSession again;
  try {
    again.parse(text.c_str());
  } catch (const plat::Exception&) {
    abort();
  }
  if (std::strcmp(again.toText().c_str(), text.c_str()) != 0) abort();
}

std::string offerAndTake(rtp::RtpPeerConnection& peer) {
  peer.requestNegotiation(true);
  plat::String offer = peer.takeLocalOffer();
  checkWritten(offer);
  return offer.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  plat::TimerManager timers;
  timers.setClock(&rtp::test::readFakeNow);
  fakeNow() = 1000 * plat::kTimeUnitsPerSec;
  rtp::test::FakeOwner owner;
  owner.attachAudio = data[0] & 1;
  owner.attachVideo = !(data[0] & 2);
  auto* dgram = new rtp::test::FakeDgram;
  plat::SharedPtr<io::Dgram> shared(dgram);
  {
    rtp::RtpPeerConnection peer(&owner, shared, "127.0.0.1");
    peer.setClock(&rtp::test::readFakeNow);
    for (size_t i = 1; i + 3 <= size;) {
      int op = data[i];
      size_t len = std::min<size_t>(size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
      std::string payload(reinterpret_cast<const char*>(data + i + 3), len);
      i += 3 + len;
      fuzz::refusalIsFine([&] {
        switch (op % 5) {
          case 0:
            if (peer.handleRemoteOffer(payload.c_str(), op & 8))
              checkWritten(peer.takeLocalAnswer(op & 16));
            break;
          case 1:
            offerAndTake(peer);
            peer.handleRemoteAnswer(payload.c_str(), op & 16);
            break;
          case 2:
            peer.handleRemoteAnswer(rtp::test::viewerAnswer(offerAndTake(peer)).c_str(), false);
            break;
          case 3:
            dgram->incoming.emplace_back(payload.begin(), payload.end());
            peer.dgramReadable(dgram);
            break;
          default: {
            int ms = len >= 2 ? uint8_t(payload[0]) << 8 | uint8_t(payload[1]) : 1;
            fakeNow() += int64_t(ms) * plat::kTimeUnitsPerMs;
            timers.processTimers();
            break;
          }
        }
      });
      if (peer.heldPacketCount() > rtp::RtpPeerConnection::kMaxHeldPackets) abort();
      dgram->sent.clear();
    }
  }
  return 0;
}
