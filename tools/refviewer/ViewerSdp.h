// The viewer's side of the media negotiation: the SDP offer it sends in
// ClientInit and message 25, and a reader of the server's answer. The viewer
// offers one receive-only video stream of the "RFB" codec, and with -audio a
// receive-only audio stream after it (ViewerAudioSdp); the reader holds
// the answer to the lines and the order the server writes, and refuses
// anything else, so that a server which drifts from its own form is caught.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/refviewer/PixelFormat.h"
#include "tools/refviewer/ViewerAudioSdp.h"

namespace refviewer {

struct ViewerSdpOffer {
  uint64_t sessionId = 1;
  uint64_t sessionVersion = 1;
  std::string mid = "0";
  int payloadType = 96;
  // The viewer's own SSRC: its receiver reports and feedback come from it.
  uint32_t ssrc = 0;
  std::string cname;
  // The encodings the viewer decodes, most wanted first ("enc").
  std::vector<int> encodings;
  // The pixel format the viewer wants ("pf"); empty for the server's own.
  std::string pixelFormat;
  // Set: a receive-only audio line follows the video line (its own MID and
  // SSRC), bundled with it.
  std::optional<ViewerAudioOffer> audio;

  // The fmtp text: "enc=..." and, with a pixel format, ";pf=...".
  std::string fmtp() const;
  // The whole offer, every line ending in CR LF. Throws ViewerError
  // (Unsupported) for fields that cannot go into a line (an empty or spaced
  // MID or CNAME, SSRC 0, a payload type outside 96..127, no encodings) or
  // an offer longer than ClientInit carries.
  std::string write() const;

  // The feedback the viewer offers for every payload type, as written after
  // "a=rtcp-fb:* ".
  static const std::vector<std::string>& feedback();
};

struct ViewerSdpAnswer {
  uint64_t sessionId = 0;
  uint64_t sessionVersion = 0;
  // False when the server answers the stream inactive (it has no video for
  // this viewer); the fields below are then empty.
  bool sending = false;
  int payloadType = -1;
  std::vector<uint32_t> ssrcs;
  std::vector<std::string> cnames;
  std::string fmtp;
  // What the fmtp says: the server's encodings, its pixel-format text and its
  // framebuffer size.
  std::vector<int> serverEncodings;
  std::string serverPixelFormat;
  int width = 0;
  int height = 0;
  // The feedback the server accepted, each as written after "a=rtcp-fb:* ".
  std::vector<std::string> feedback;
  // The audio line, when the offer had one.
  ViewerAudioAnswer audio;

  // Reads the server's answer to `offer`. Throws ViewerError (Protocol)
  // naming the first line that is not what the server writes, or the field
  // that does not answer the offer.
  static ViewerSdpAnswer read(const std::string& text, const ViewerSdpOffer& offer);
  // What a server's own offer (message 25) says of its video stream, and in
  // *answer the viewer's offer turned into the answer to it: the offer's
  // origin numbers, MID and "RFB" payload type. Throws ViewerError
  // (Protocol) for an offer without a video stream of that codec. An audio
  // line of the server's is answered with the codecs of the viewer's own
  // audio line among the server's, or rejected when there are none.
  static ViewerSdpAnswer readServerOffer(const std::string& text, ViewerSdpOffer* answer);
};

// The SDP text's limit in ClientInit, ServerInit and message 25.
constexpr uint32_t kMaxSdpLength = 10240;

// A comma-separated list of decimal numbers (an "enc" or "sprop-enc" value);
// false for any token that is not a whole s32.
bool parseEncodingList(const std::string& text, std::vector<int>& out);

// The pixel format as the fmtp writes it: "depth/bpp,be|le", then ",pal" or
// the six maxima and shifts of red, green and blue ("24/32,le,255,16,255,8,255,0").
std::string pixelFormatText(const PixelFormat& pf);
// The inverse; with two more numbers (alpha max and shift) a non-zero alpha
// max sets alphaShift. False for any other text; out is then unchanged.
bool parsePixelFormatText(const std::string& text, PixelFormat& out);

}  // namespace refviewer
