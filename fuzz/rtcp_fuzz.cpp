// RTCP datagrams as a peer sends them: the reader never throws, and the
// report blocks and NACK numbers it finds, written again, read back the same.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "kqcore/libs/rtp/RtcpReader.h"
#include "kqcore/libs/rtp/RtcpWriter.h"

namespace {

// Keeps the touched texts live.
volatile unsigned sink;

// Order matters: block i of one list is held against block i of the other, after the sizes have
// matched.
bool sameBlocks(const std::vector<rtp::RtcpReportBlock>& a,
                const std::vector<rtp::RtcpReportBlock>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const rtp::RtcpReportBlock &x = a[i], &y = b[i];
    if (x.ssrc != y.ssrc || x.fractionLost != y.fractionLost ||
        x.cumulativeLost != y.cumulativeLost || x.extHighestSeq != y.extHighestSeq ||
        x.jitter != y.jitter || x.lsr != y.lsr || x.dlsr != y.dlsr)
      return false;
  }
  return true;
}

// Writes one record into a fresh buffer and reads that back. Receiver reports and non-empty NACKs
// are covered; other kinds return before the comparison.
void rewrite(const rtp::RtcpReader::Record& r) {
  // A receiver report's count has five bits, so at most 31 blocks of 24 bytes follow 8 bytes of
  // header: 752 bytes, which fits.
  uint8_t buf[1500];
  rtp::RtcpWriter w(buf, sizeof buf);
  int sent = 0;
  if (r.packetType == rtp::kRtcpRr) {
    w.writeRr(r.senderSsrc, int(r.reportBlocks.size()), r.reportBlocks.data());
  } else if (r.packetType == rtp::kRtcpRtpfb && r.count == rtp::kRtcpFmtNack &&
             !r.nackSeqs.empty()) {
    // The result is how many leading numbers went out; only that prefix is expected back.
    sent = w.writeNack(r.senderSsrc, r.mediaSsrc, int(r.nackSeqs.size()), r.nackSeqs.data());
  } else {
    return;
  }
  rtp::RtcpReader back;
  back.read(w.length(), buf);
  // One packet was written, so exactly one record must come back.
  if (!back.valid() || back.records().size() != 1) std::abort();
  const rtp::RtcpReader::Record& b = back.records()[0];
  if (r.packetType == rtp::kRtcpRr) {
    if (!sameBlocks(r.reportBlocks, b.reportBlocks)) std::abort();
    return;
  }
  // A number asked for twice may go out once.
  std::set<uint16_t> expected(r.nackSeqs.begin(), r.nackSeqs.begin() + sent);
  // Sets drop order and repeats: 7, 7, 9 with three sent expects {7, 9}, which a reply of 7, 9
  // meets.
  std::set<uint16_t> got(b.nackSeqs.begin(), b.nackSeqs.end());
  if (got != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtp::RtcpReader reader;
  reader.read(int(std::min<size_t>(size, 65536)), data);
  unsigned sum = 0;
  for (const rtp::RtcpReader::Record& r : reader.records()) {
    for (const rtp::RtcpSdesChunk& c : r.sdesChunks)
      for (const rtp::RtcpSdesItem& item : c.items) sum += unsigned(item.text.length());
    sum += unsigned(r.byeReason.length());
    sum += rtp::RtcpReader::pauseResumeName(r.pauseResume)[0];
    // Records of a datagram found invalid are still walked for their texts, but not written again.
    if (reader.valid()) rewrite(r);
  }
  sink = sum;
  return 0;
}
