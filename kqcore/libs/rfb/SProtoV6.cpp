/*
 * Runs the server side of a 6.0 media session. readInitData builds the session from the viewer's
 * offer, writeServerInit then takes the answer and sends it, and readReInitData and sendOffer
 * carry later negotiation. Tracks arrive through trackOffered, which keeps at most one for video
 * and one for audio and puts a sender over the owner's current source on them. The remembered
 * source pointers let viewPermissionChanged tell when a sender has to be replaced. closeMedia
 * undoes all this for a new ClientInit, for aboutToClose and for the destructor.
 */
#include "kqcore/libs/rfb/SProtoV6.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SMsgWriterV6.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rtp/RtpPeerConnection.h"
#include "kqcore/libs/rtp/Track.h"
#include "kqcore/libs/rtp/VideoSender.h"
#include "kqcore/libs/rtpenc/AudioSender.h"

namespace rfb {

namespace {
plat::LogSrc sProtoV6Log("SProtoV6");
}  // namespace

SProtoV6Factory& SProtoV6Factory::instance() {
  static SProtoV6Factory f;
  return f;
}

SProto* SProtoV6Factory::create(SConnection* conn) {
  return new SProtoV6(conn);
}

Version SProtoV6Factory::getVersion(SConnection* conn) {
  // A zero version means the choice is still open, so 6.0 is reported without looking at the
  // transport.
  if (conn->version.isZero()) return Version(6, 0);
  io::Io* t = conn->getIo();
  if (!t || !t->dgram()) return Version();
  // The same suites as 5.0 protect the stream and the media.
  return SProtoV5Factory().getVersion(conn).isZero() ? Version() : Version(6, 0);
}

SProtoV6::SProtoV6(SConnection* conn) : SProtoV6NoRtp(conn) {}

SProtoV6::~SProtoV6() {
  closeMedia();
}

SMsgWriterV6& SProtoV6::writerV6() {
  // The cast holds because the SProtoV6NoRtp constructor hands its base an SMsgWriterV6.
  return *static_cast<SMsgWriterV6*>(getWriter());
}

// Senders go first, while their tracks still exist. The pointers are cleared before the session is
// reset, so a trackDestroyed call during the teardown matches neither track. A second call finds
// nothing left to do.
void SProtoV6::closeMedia() {
  if (video && video->sender()) video->setSender(nullptr);
  if (audio && audio->sender()) audio->setSender(nullptr);
  video = nullptr;
  videoSource = nullptr;
  audio = nullptr;
  audioSource = nullptr;
  rtpSession.reset();
}

bool SProtoV6::readInitData() {
  // The handler can run several times for one message. headerRead keeps the shared flag from being
  // read again while the offer is still incomplete, which a null string reports.
  if (!headerRead) {
    shared = is->readU8() != 0;
    is->setCheckpoint();
    headerRead = true;
  }
  plat::String offer = sdpReader.readString(is, SMsgWriterV4::kMaxSdpLength, false);
  if (offer.isNull()) return false;
  headerRead = false;
  closeMedia();
  io::Io* t = conn->getIo();
  rtpSession = std::make_unique<rtp::RtpPeerConnection>(this, conn->getMediaDgram(),
                                                        t ? t->peerAddress() : "");
  rtpSession->handleRemoteOffer(offer.c_str(), true);
  setState(nullptr);
  sconn->clientInit(shared);
  return true;
}

void SProtoV6::writeServerInit() {
  PLAT_ASSERT_THROW(rtpSession);
  // Set before the answer is taken, because the codec's format parameters read it through
  // getPixelFormat.
  encoderPixelFormat = conn->getPixelFormat();
  bool was = adoptTracks;
  // trackOffered adopts tracks only while this flag is set, so senders are attached while the
  // answer is being made. The old value comes back on both paths, also when taking the answer
  // throws.
  adoptTracks = true;
  plat::String answer;
  try {
    answer = rtpSession->takeLocalAnswer(false);
  } catch (...) {
    adoptTracks = was;
    throw;
  }
  adoptTracks = was;
  writerV6().writeServerInitSdp(0, answer.c_str());
}

bool SProtoV6::readReInitData() {
  if (!headerRead) {
    reInitKind = is->readU8();
    // Only kind 0, an answer from the viewer, has a second byte with the provisional flag. For
    // other kinds the short circuit leaves that byte unread, as the SDP text follows directly.
    reInitProvisional = reInitKind == 0 && is->readU8() != 0;
    is->setCheckpoint();
    headerRead = true;
  }
  plat::String text = sdpReader.readString(is, SMsgWriterV4::kMaxSdpLength, false);
  if (text.isNull()) return false;
  headerRead = false;
  if (!rtpSession) throw plat::ProtocolError("media renegotiation without a media session");
  // An offer from the viewer is answered at once. adoptTracks is off here, so a track that first
  // appears in a renegotiation gets no sender from trackOffered.
  if (reInitKind != 0) {
    rtpSession->handleRemoteOffer(text.c_str(), true);
    plat::String answer = rtpSession->takeLocalAnswer(false);
    writerV6().writeMediaMsg(0, 0, answer.c_str());
  } else {
    rtpSession->handleRemoteAnswer(text.c_str(), reInitProvisional);
  }
  setState(nullptr);
  return true;
}

void SProtoV6::trackOffered(rtp::Track* track, const rtp::SdpMedia&, rtp::SdpSession&, bool) {
  const char* type = rtp::mediaTypeName(track->mediaType());
  sProtoV6Log.info("Remote offer received for %s media stream", type ? type : "unknown");
  // A track that already has a sender is left alone, and so is a second track of a kind already
  // held.
  if (!adoptTracks || track->sender()) return;
  if (track->mediaType() == rtp::kVideo && !video) {
    video = track;
    attachVideo();
  }
  if (track->mediaType() == rtp::kAudio && !audio) {
    audio = track;
    attachAudio();
  }
}

rtp::VideoSource* SProtoV6::ownerVideoSource() {
  return sconn->getSCallback() ? sconn->getSCallback()->getVideoSource() : nullptr;
}

namespace {

// Gives the track a sender over the owner's current source (remembered), or
// takes its sender away when the owner has none.
template <class Source, class MakeSender>
void attachSender(rtp::Track* track, Source* source, Source*& remembered, MakeSender make) {
  // Remembered even when null, so that viewPermissionChanged compares against what was last
  // applied and acts again only on a change.
  remembered = source;
  if (!source && !track->sender()) return;
  track->setSender(source ? make(source) : nullptr);
}

}  // namespace

void SProtoV6::attachVideo() {
  attachSender(video, ownerVideoSource(), videoSource, [this](rtp::VideoSource* s) {
    return new rtp::VideoSender(video, s, &encoderFactory);
  });
}

aud::AudioSource* SProtoV6::ownerAudioSource() {
  return sconn->getSCallback() ? sconn->getSCallback()->getAudioSource() : nullptr;
}

void SProtoV6::attachAudio() {
  attachSender(audio, ownerAudioSource(), audioSource,
               [this](aud::AudioSource* s) { return new rtp::AudioSender(audio, s); });
}

// Forgets the source along with the track, so later permission or colour map changes do not reach
// a track that is gone.
void SProtoV6::trackDestroyed(rtp::Track* track) {
  if (track == video) {
    video = nullptr;
    videoSource = nullptr;
  }
  if (track == audio) {
    audio = nullptr;
    audioSource = nullptr;
  }
}

void SProtoV6::sendOffer(const char* text) {
  // Called from the session's timer: a failed write closes this
  // connection, never the loop.
  try {
    writerV6().writeMediaMsg(1, 0, text);
  } catch (const plat::Exception& e) {
    conn->handleError(e);
  }
}

void SProtoV6::viewPermissionChanged() {
  // An unchanged source keeps its running sender. If the owner withdraws its source the sender is
  // removed, and when a source comes back a new one is made.
  if (video && ownerVideoSource() != videoSource) attachVideo();
  if (audio && ownerAudioSource() != audioSource) attachAudio();
}

void SProtoV6::aboutToClose() {
  closeMedia();
}

void SProtoV6::mediaDgramChanged() {
  if (!rtpSession || rtpSession->dgram() == conn->getMediaDgram().get()) return;
  rtpSession->setDgram(conn->getMediaDgram());
}

void SProtoV6::serialize(rdr::OutStream& os) {
  if (rtpSession) throw plat::Exception("connection with a media session cannot be transferred");
  SProtoV6NoRtp::serialize(os);
}

void SProtoV6::writeSetColourMapEntries(int first, int count, const ColourMap&) {
  if (!video) return;
  // Only the range is passed on; the colours in the map argument are not used here. Without a
  // video track or a VideoSender the change is dropped.
  if (auto* s = dynamic_cast<rtp::VideoSender*>(video->sender()))
    s->addColourMapRange(uint32_t(first), uint32_t(count));
}

std::vector<int32_t> SProtoV6::getEncodings() {
  return Encoder::supportedEncodings();
}

Rect SProtoV6::getFramebufferRect() {
  return conn->framebuffer;
}

int32_t SProtoV6::getPreferredEncoding() {
  SConnCallback* cb = sconn->getSCallback();
  // VideoEncoderRfb takes a negative number as no preference and keeps its own choice from the
  // viewer's list.
  if (!cb) return -1;
  std::vector<int32_t> encodings = getEncodings();
  return cb->preferredEncoding(sconn, int(encodings.size()), encodings.data());
}

}  // namespace rfb
