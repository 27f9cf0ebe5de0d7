// "EncoderConfig" and the encoding list through the reference viewer: what
// the viewer sends reaches its own connection's encoders only, and the list
// it is sent is the registry's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/OutStreamV4.h"
#include "kqcore/libs/rfb/SMsgWriter.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"
#include "kqcore/libs/rfbenc/JpegEncoder.h"
#include "kqcore/libs/svr/SEncoderConfigExtension.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "tools/refviewer/Encodings.h"

namespace svr::test {
namespace {

// Big-endian, as the wire wants it: s16(7) gives the bytes 0 and 7.
std::string s16(int v) {
  return {char(v >> 8 & 255), char(v & 255)};
}
// Big-endian too: u32(95) gives 0, 0, 0, 95.
std::string u32(uint32_t v) {
  return {char(v >> 24), char(v >> 16 & 255), char(v >> 8 & 255), char(v & 255)};
}
// "EncoderConfig" payload setting the JPEG quality.
std::string jpegQualityConfig(uint32_t quality) {
  // Eight bytes in all: the encoding, the key of the setting within that encoder, then its value.
  return s16(rfb::kEncodingJPEG) + s16(rfb::JpegEncoder::kConfigQuality) + u32(quality);
}

class EncoderExtensionsTest : public ServerTest {
 protected:
  // Reads the encoder the server holds for this connection, so it shows what was applied and not
  // merely what was sent. The result -2 stands for a connection whose encoder for JPEG is not a
  // JpegEncoder.
  int qualityOf(SConn* conn) {
    auto* e = dynamic_cast<rfb::JpegEncoder*>(conn->getSWriter()->getEncoder(rfb::kEncodingJPEG));
    return e ? e->compressor().quality() : -2;
  }
  // The mean difference per channel between the viewer's picture and the
  // desktop's.
  double pictureError(refviewer::Viewer& v) {
    const refviewer::Framebuffer& fb = v.framebuffer();
    double sum = 0;
    for (int y = 0; y < fb.height(); y++)
      for (int x = 0; x < fb.width(); x++) {
        uint32_t a = fb.at(x, y), b = patternColour(x, y, 0);
        // Takes the three low bytes of the pixel one at a time, so equal pictures give 0 and the
        // largest possible mean is 255.
        for (int s = 0; s < 24; s += 8) sum += std::abs(int(a >> s & 255) - int(b >> s & 255));
      }
    return sum / (3.0 * fb.width() * fb.height());
  }
};

// Both viewers stay connected while only the first sends a quality; the second one's encoder must
// keep the default throughout.
TEST_F(EncoderExtensionsTest, QualityReachesOnlyTheSendersConnection) {
  auto a = connected();
  auto b = connected();
  // Relies on getClients() listing the connections in the order in which they were made.
  SConn* ca = server->getClients().front();
  SConn* cb = server->getClients().back();
  double error[2];
  int i = 0;
  // The low quality goes first, so error[0] belongs to 5 and error[1] to 95.
  for (uint32_t quality : {5u, 95u}) {
    EXPECT_EQ(step([&] {
                a->sendExtensionMsg("EncoderConfig", jpegQualityConfig(quality));
                // With JPEG as the sole encoding offered, the picture depends on the quality just
                // set; the full update then replaces what the previous round left in the
                // framebuffer.
                a->setEncodings({refviewer::encoding::kJPEG});
                a->requestUpdate(false);
                a->readUntilUpdateEnd();
              }),
              "");
    EXPECT_EQ(qualityOf(ca), int(quality));
    EXPECT_EQ(qualityOf(cb), int(rfb::jpegQuality));
    EXPECT_GT(a->stats().rectsByEncoding.at(refviewer::encoding::kJPEG), 0);
    error[i++] = pictureError(*a);
  }
  // Only the order of the two errors is checked, as their sizes depend on the JPEG library and the
  // pattern.
  EXPECT_LT(error[1], error[0]);
  EXPECT_EQ(rfbext::SEncoderConfigExtension::instance().pendingCount(), 0u);
}

TEST_F(EncoderExtensionsTest, UnknownEncodingIsIgnoredAndBadQualityClosesOnlyItsViewer) {
  // The route has to be in place before the viewer sends anything, or the log line counted below
  // would be missed.
  os::TestLogCapture::Route route("EncoderCfg:oscap:100");
  auto a = connected();
  auto b = connected();
  // 7 has no encoder: the payload is skipped and the connection goes on.
  EXPECT_EQ(step([&] {
              a->sendExtensionMsg("EncoderConfig", s16(7) + s16(1) + u32(90));
              roundTrip(*a);
            }),
            "");
  EXPECT_EQ(os::TestLogCapture::instance().count("unknown encoding 7"), 1);
  // A quality above 100 is a protocol error of that viewer alone.
  std::string closed;
  EXPECT_EQ(step([&] {
              a->sendExtensionMsg("EncoderConfig", jpegQualityConfig(101));
              closed = closedWith(*a);
            }),
            "");
  EXPECT_FALSE(closed.empty());
  // The other viewer still gets an answer, so the error did not spread beyond the connection that
  // caused it.
  EXPECT_EQ(step([&] { roundTrip(*b); }), "");
  // Gives the server time to drop the closed connection before the clients are counted.
  settle();
  EXPECT_EQ(server->getClients().size(), 1u);
  EXPECT_EQ(rfbext::SEncoderConfigExtension::instance().pendingCount(), 0u);
}

// Sends one configuration as two writes, so the server has to stop in the middle of the encoder's
// data and take it up again when the rest arrives.
TEST_F(EncoderExtensionsTest, ConfigurationInTwoPiecesIsReadOnce) {
  os::TestLogCapture::Route route("EncoderCfg:oscap:100");
  int fd = connect();
  // The duplicate reaches the same socket, which lets the test write raw bytes beside the viewer
  // that was given fd.
  int raw = ::dup(fd);
  auto v = std::make_unique<refviewer::Viewer>(fd, true);
  EXPECT_EQ(step([&] { v->handshake(refviewer::ViewerOptions()); }), "");
  // The 4.1 ExtensionMsg, cut inside the JPEG encoder's own data.
  rdr::MemOutStream mem;
  rdr::OutStreamV4 v4(&mem);
  v4.startMsg();
  v4.writeU16(18);
  v4.writeString8("EncoderConfig");
  std::string payload = jpegQualityConfig(77);
  v4.writeBytes(payload.data(), int(payload.size()));
  v4.endMsg(true);
  int cut = mem.length() - 3;
  ASSERT_EQ(::write(raw, mem.data(), size_t(cut)), cut);
  // Lets the server use up the first piece and run dry; without this pause both pieces could
  // arrive in a single read and the resuming would go untested.
  settle();
  ASSERT_EQ(::write(raw, mem.data() + cut, 3), 3);
  EXPECT_EQ(step([&] { roundTrip(*v); }), "");
  ::close(raw);
  EXPECT_EQ(qualityOf(server->getClients().back()), 77);
  // One log line shows that the interrupted first attempt was not counted as a configuration of
  // its own.
  EXPECT_EQ(os::TestLogCapture::instance().count("configured JPEG"), 1);
  EXPECT_EQ(rfbext::SEncoderConfigExtension::instance().pendingCount(), 0u);
}

// Each enabling is answered with a list, even when the extension is already on, and disabling
// sends nothing.
TEST_F(EncoderExtensionsTest, EncodingListAnswersEachEnabling) {
  auto v = connected();
  // The expected payload is the number of encodings followed by each encoding in registry order,
  // all as 32-bit values.
  std::string expected = u32(uint32_t(rfb::Encoder::supportedEncodings().size()));
  for (int32_t e : rfb::Encoder::supportedEncodings()) expected += u32(uint32_t(e));
  auto lists = [&] {
    int n = 0;
    for (const auto& m : v->extensionMessages())
      if (m.name == "EncodingList") {
        EXPECT_EQ(m.payload, expected);
        n++;
      }
    return n;
  };
  struct Step {
    bool enable;
    int listsAfter;
  };
  // The counts are running totals: 1 after the first enabling, 2 after the second, and still 2
  // after the disabling.
  for (Step s : {Step{true, 1}, Step{true, 2}, Step{false, 2}}) {
    EXPECT_EQ(step([&] {
                v->enableExtension("EncodingList", s.enable);
                roundTrip(*v);
              }),
              "");
    EXPECT_EQ(lists(), s.listsAfter);
  }
  // The list holds the lossy encoders too.
  EXPECT_NE(expected.find(u32(rfb::kEncodingJPEG)), std::string::npos);
}

}  // namespace
}  // namespace svr::test
