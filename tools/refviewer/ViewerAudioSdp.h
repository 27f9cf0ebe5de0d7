// The audio stream of the viewer's media negotiation: a receive-only
// m=audio line offering Opus or linear PCM at 48 kHz stereo, and its
// reading in the server's answer and in the server's own offer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace refviewer {

class SdpLines;

enum class AudioCodec { Opus, L16, L24 };

// "opus/48000/2", "L16/48000/2" or "L24/48000/2": the only forms the viewer
// offers and takes.
std::string audioRtpmap(AudioCodec codec);
// The rtpmap's encoding name: "opus", "L16" or "L24".
std::string audioEncodingName(AudioCodec codec);
// A -audio list such as "opus,l16": each of opus, l16, l24 once. False for
// anything else.
bool parseAudioCodecs(const std::string& text, std::vector<AudioCodec>& out);

// The RTCP feedback that lets the viewer pause and resume a stream, as
// written after "a=rtcp-fb:* ".
constexpr const char* kPauseFeedback = "ccm pause nowait";

struct AudioPayload {
  int payloadType = 0;
  AudioCodec codec = AudioCodec::Opus;
  bool operator==(const AudioPayload&) const = default;
};

struct ViewerAudioOffer {
  std::string mid = "1";
  // The viewer's SSRC on this stream: its audio receiver reports come from it.
  uint32_t ssrc = 0;
  std::vector<AudioPayload> formats;
  // Offers kPauseFeedback for the viewer's PAUSE and RESUME of the stream.
  bool pauseFeedback = false;
  // Set in an answer to a server's offer the viewer takes nothing of: the
  // line goes back on port 0 with the server's payload types.
  bool rejected = false;
  std::vector<int> rejectedPayloadTypes;
  // Set in an answer to a server's offer that sends nothing on the line (a
  // stream without a source): an answer may not receive what is not sent.
  bool inactive = false;
  // Formats of earlier offers of the session that this one dropped; not
  // written, but their payload types stay theirs.
  std::vector<AudioPayload> retired;

  // The formats the codecs take, from payload type 111 on.
  static ViewerAudioOffer forCodecs(const std::vector<AudioCodec>& codecs, uint32_t ssrc);
  // The next offer of the session with these codecs: the same MID, SSRC
  // and feedback,
  // a codec offered before on its payload type of then, a new one on the
  // lowest from 111 that no codec has had. A payload type keeps its codec
  // for the session, so that packets still on their way when the codec
  // changes are not decoded as the new one.
  ViewerAudioOffer reoffer(const std::vector<AudioCodec>& codecs) const;
  // The media section, every line ending in CR LF. Throws ViewerError
  // (Unsupported) for fields that cannot go into a line.
  std::string write(const std::string& cname, uint32_t videoSsrc) const;
};

struct ViewerAudioAnswer {
  // An audio line was answered (or offered by the server).
  bool present = false;
  bool sending = false;
  // What the server may send, in its order; the first is its choice.
  std::vector<AudioPayload> formats;
  std::vector<uint32_t> ssrcs;
  std::vector<std::string> cnames;
  // The server accepted kPauseFeedback.
  bool pauseFeedback = false;

  // The codec of a payload type, or null when the answer has none of it.
  const AudioPayload* find(int payloadType) const;
  bool hasSsrc(uint32_t ssrc) const;

  // Reads the audio section of the server's answer at the lines' place.
  // Throws ViewerError (Protocol) for any line the server does not write
  // there or that does not answer the offer.
  static ViewerAudioAnswer read(SdpLines& lines, const ViewerAudioOffer& offer);
};

// Collects the audio section of a server's own offer line by line; answer()
// then turns it into the viewer's answer line.
class ServerAudioOffer {
 public:
  // One line of the audio section (without CR LF).
  void line(const std::string& l);
  // The viewer's answer: the server's payload types of the wanted codecs,
  // or a rejected line; *theirs is what the server will send.
  ViewerAudioOffer answer(const std::vector<AudioCodec>& wanted, uint32_t ssrc,
                          ViewerAudioAnswer* theirs) const;

 private:
  std::string mid_;
  std::vector<int> payloadTypes_;
  std::vector<AudioPayload> known_;
  std::vector<uint32_t> ssrcs_;
  bool sending_ = false;
};

}  // namespace refviewer
