// What the owner of an RTP session (the protocol object of a viewer
// connection) hears from it and its tracks.
#pragma once

namespace rtp {

class SdpMedia;
class SdpSession;
class Track;

class RtpPeerConnectionCallback {
 public:
  // A remote offer names `track`; the owner may give it a sender
  // (Track::setSender). `isNew`: the track was made for this offer.
  virtual void trackOffered(Track* track, const SdpMedia& offered, SdpSession& answer,
                            bool isNew) = 0;
  // The track is going away; forget it.
  virtual void trackDestroyed(Track* track) = 0;
  // Send this local offer to the viewer.
  virtual void sendOffer(const char* text) = 0;
  // An exchange completed for the track.
  virtual void trackNegotiated(Track* track) = 0;
  virtual ~RtpPeerConnectionCallback() = default;
};

}  // namespace rtp
