// The refviewer program: its command line and one run of it.
//
//   refviewer [-version 3.3|3.7|3.8|4.1] [-format NAME] [-encodings LIST]
//             [-updates N] [-fullupdates 0|1] [-ppm FILE] [-key|-keydown|-keyup KEYSYM]...
//             [-pointer X,Y,MASK]
//             [-cuttext TEXT] [-cuttextout FILE] [-timeout MS] [-idle MS] [-shared 0|1]
//             [-passwordenv VAR]
//             [-proto 5.0|6.0 [-suite NAME] [-user NAME]
//              [-sso 0|1] [-ssolib PATH] [-ssodeleg 0|1] [-ssopackages LIST]
//              [-itanswer ID[:b|n|t]=VALUE]... [-itscript FILE] [-itchunk N]
//              [-pubkey FILE [-pubkeycert FILE]]]
//             [-transport tcp|sctp]
//             [-cloud URL [-cloudpath direct|turn|relay]
//              [-cloudrelay HOST:PORT,SESSION -cloudrelaysecretenv VAR] [-cloudfrom PRINCIPAL]
//              [-cloudbind ADDRESS]... [-clouduser NAME] [-cloudemail ADDRESS]
//              [-cloudcondition NAME]...]
//             [-fir MS] [-pause MS] [-resume MS] [-renegotiate MS] [-mediarate FILE]
//             [-audio opus|l16|l24|opus,l16... [-audiowav FILE] [-audiopause MS]
//              [-audioresume MS] [-reaudio LIST] [-audiowav2 FILE] [-audiolog FILE]]
//             [-audiofor MS]
//             [-ftsend PATH]... [-ftfetch DIR] [-ftlist] [-ftabortafter N] [-ftwindow N]
//             [-ftcompress 0|1]
//             [-printer NAME]... [-printpaper CODE] [-printdefault NAME] [-printdir DIR]
//             [-printjobs N]
//             [-fopsdir FOLDER] [-fopslist FOLDER|-fopsrename OLD/NEW|-fopsdelete NAME|
//              -fopsmkdir NAME]... [-floor take|give] [-recordask SECONDS]
//             [-chatopen] [-chat TEXT]... [-chatlog FILE] [-chatwait N]
//             [-annotate X,Y,X,Y... [-annotatecolour 0xRRGGBB|0xAARRGGBB] [-annotatewidth N]
//              [-annotatefade DELAY,DURATION]] host:port|cloud-id
//
// -cloud (with -proto 5.0) reaches the server whose cloud identity is the
// positional argument through a rendezvous service (see CloudConnect.h).
//
// -sso 1 (or any -sso option) makes the 5.0 security phase choose
// authentication method 4 when offered, once, and run it by Kerberos with
// the ticket of KRB5CCNAME through the GSSAPI library -ssolib (loaded at run
// time), listing -ssopackages (default Kerberos) and asking for delegation
// with -ssodeleg 1; without success the next offer is answered as before.
// -itanswer, -itscript and -itchunk answer the prompts of auth method 2 and
// report them on standard output (see InteractiveText.h).
// -proto 6.0 (with -transport sctp) runs the 5.0 security phase, then takes
// the picture as RTP video over the transport's datagram path; -encodings
// is then the SDP offer's "enc" list (default ZRLE first, all lossless).
// At 6.0, counted from the first complete frame: -fir MS sends a FIR,
// -pause MS and -resume MS send PAUSE and RESUME, -renegotiate MS sends a
// message-25 offer and takes the server's answer. -idle MS ends the run once
// no media has arrived for that long after all of these (the picture is
// complete); without -idle the run ends after -updates frames.
// -mediarate FILE writes one line per second of the media session: the RTP
// bytes received in that second. The summary line adds the RTP packets,
// losses, NACKs sent and frames.
// -audio LIST offers a receive-only audio line of those codecs beside the
// video; the audio is put in order, decoded and, with -audiowav FILE,
// written there as WAV (48 kHz stereo, 24 bits when l24 is offered, else
// 16). The summary line then adds the audio packets, losses and markers.
// -audiopause MS and -audioresume MS send PAUSE and RESUME for the server's
// audio stream; -reaudio LIST is the audio line of the -renegotiate offer
// (default the -audio list), and once its answer is taken the audio goes
// to the -audiowav2 FILE instead. -audiolog FILE gets a line per audio
// packet as it arrives: "MS SEQ TIMESTAMP MARKER ENCODING", MS counted from
// the start of the media session. -audiofor MS ends the run that long after
// the first frame, once the other steps are done, whatever -updates and
// -idle say; SIGUSR1 ends it sooner, as its time would (a test that has
// heard enough).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/refviewer/KerberosInitiator.h"

#include "tools/refviewer/AnnotateClient.h"
#include "tools/refviewer/AudioReceiver.h"
#include "tools/refviewer/ChatClient.h"
#include "tools/refviewer/CloudConnect.h"
#include "tools/refviewer/FopsClient.h"
#include "tools/refviewer/FtClient.h"
#include "tools/refviewer/InteractiveText.h"
#include "tools/refviewer/PixelFormat.h"
#include "tools/refviewer/PrintOptions.h"
#include "tools/refviewer/SessionExtras.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerMedia.h"
#include "tools/refviewer/ViewerSdp.h"

namespace refviewer {

struct KeyInput {
  uint32_t keysym = 0;
  bool down = false;
  bool operator==(const KeyInput&) const = default;
};

struct PointerInput {
  int x = 0;
  int y = 0;
  int mask = 0;
};

struct ViewerCommand {
  static constexpr const char* kUsage =
      "usage: refviewer [-version 3.3|3.7|3.8|4.1] [-format rgb888|rgb565|bgr233|...] "
      "[-encodings raw,hextile,...] [-updates N] [-fullupdates 0|1] [-ppm FILE] "
      "[-key|-keydown|-keyup KEYSYM] "
      "[-pointer X,Y,MASK] "
      "[-cuttext TEXT] [-cuttextout FILE] [-timeout MS] [-idle MS] [-shared 0|1] "
      "[-passwordenv VAR] "
      "[-proto 5.0|6.0 [-suite NAME] [-user NAME] [-sso 0|1] [-ssolib PATH] [-ssodeleg 0|1] "
      "[-ssopackages LIST] [-itanswer ID[:b|n|t]=VALUE]... [-itscript FILE] [-itchunk N] "
      "[-pubkey FILE [-pubkeycert FILE]]] [-transport tcp|sctp] "
      "[-fir MS] [-pause MS] [-resume MS] [-renegotiate MS] [-mediarate FILE] "
      "[-audio opus|l16|l24|opus,l16 [-audiowav FILE] [-audiopause MS] [-audioresume MS] "
      "[-reaudio LIST] [-audiowav2 FILE] [-audiolog FILE]] [-audiofor MS] "
      "[-ftsend PATH]... [-ftfetch DIR] [-ftlist] [-ftabortafter N] [-ftwindow N] "
      "[-ftcompress 0|1] "
      "[-printer NAME]... [-printpaper CODE] [-printdefault NAME] [-printdir DIR] "
      "[-printjobs N] "
      "[-fopsdir FOLDER] [-fopslist FOLDER|-fopsrename OLD/NEW|-fopsdelete NAME|-fopsmkdir "
      "NAME]... [-floor take|give] [-recordask SECONDS] "
      "[-chatopen] [-chat TEXT]... [-chatlog FILE] [-chatwait N] "
      "[-annotate X,Y,X,Y... [-annotatecolour 0xRRGGBB (opaque)|0xAARRGGBB] [-annotatewidth N] "
      "[-annotatefade DELAY,DURATION]] "
      "[-cloud URL [-cloudpath direct|turn|relay] "
      "[-cloudrelay HOST:PORT,SESSION -cloudrelaysecretenv VAR] "
      "[-cloudfrom PRINCIPAL] [-cloudbind ADDRESS]... [-clouduser NAME] [-cloudemail ADDRESS] "
      "[-cloudcondition NAME]...] host:port|cloud-id";
  // Makes the 5.0 layer for a run; the program that links the 5.0 client
  // sets it.
  using LayerFactory = std::function<std::shared_ptr<SessionLayer>(const ViewerCommand&)>;

  ViewerOptions options;
  // Absent: keep the server's format.
  std::optional<PixelFormat> format;
  std::vector<int> encodings;
  int updates = 1;
  // -fullupdates 1: every request is for the whole screen (none is
  // incremental), and a line "full updates N in US us" after the summary
  // times the updates after the first, from its end to the last one's end.
  bool fullUpdates = false;
  // Set: after the first update the run also ends, as a normal end, once
  // this long passes without another. A server answers an incremental
  // request only when the desktop changes, so on a still desktop the picture
  // is complete when the updates stop.
  std::optional<int> idleMs;
  std::string ppmFile;
  // Sent in order after the first update: -key presses and releases,
  // -keydown only presses (Shift held for the keys after it), -keyup only
  // releases.
  std::vector<KeyInput> keys;
  std::optional<PointerInput> pointer;
  std::optional<std::string> cutText;
  // Set: the last clipboard text the server sent is written there at the end.
  std::string cutTextFile;
  std::string target;
  // -proto 5.0: the security phase of 5.0 through layerFactory, with this
  // cipher suite and user name (the password is options.password).
  bool proto5 = false;
  std::string suite = "RA4_128";
  std::string userName;
  // -sso, -ssolib, -ssodeleg, -ssopackages: 5.0 authentication method 4
  // by Kerberos before any other method.
  std::optional<KerberosOptions> kerberos;
  // The prompts of auth method 2; answered from -itanswer and -itscript.
  std::shared_ptr<InteractiveTextClient> interactive = std::make_shared<InteractiveTextClient>();
  // -pubkey: a PEM private key (RSA or EC) for the public-key method, and
  // -pubkeycert a certificate of that key, which names it by its SPKI-SHA-1.
  std::string pubkeyFile;
  std::string pubkeyCertFile;
  LayerFactory layerFactory;
  // -proto 6.0 (proto5 is then set too): the layer offers 6.0, and a server
  // that takes it sends the picture as media.
  bool proto6 = false;
  // -encodings was given (else 6.0 offers its own lossless list).
  bool encodingsGiven = false;
  std::optional<int> firMs;
  std::optional<int> pauseMs;
  std::optional<int> resumeMs;
  std::optional<int> renegotiateMs;
  std::string mediaRateFile;
  // -audio: the codecs of the audio line, most wanted first (none: no
  // audio line); -audiowav: where the received audio goes.
  std::vector<AudioCodec> audioCodecs;
  std::string audioWavFile;
  std::optional<int> audioPauseMs;
  std::optional<int> audioResumeMs;
  // -reaudio: the codecs of the -renegotiate offer's audio line (absent: the
  // -audio list); -audiowav2: where the audio goes once its answer is taken.
  std::optional<std::vector<AudioCodec>> reaudioCodecs;
  std::string audioWav2File;
  std::string audioLogFile;
  std::optional<int> audioForMs;
  // -transport sctp: RFB over an SCTP association over UDP to target.
  bool sctp = false;
  // -cloud: target is a cloud identity, reached through the rendezvous;
  // cloudPeer holds the keys of a run for the 5.0 layer.
  CloudOptions cloud;
  mutable std::shared_ptr<CloudPeer> cloudPeer;
  // Any of the -ft options: the run is a file transfer over the
  // "FileTransfer" extension instead of taking updates (exit status 3 when
  // a transfer failed).
  FtOptions ft;
  // Any of the -print options: the run shares printers and fetches print
  // jobs over "Printing" (the -ftwindow and -ftcompress settings apply),
  // until -printjobs jobs are over, the time limit or the server's end.
  PrintOptions print;
  // File operations through "SFops" in place of the updates.
  FopsCommands fops;
  // Any of the -chat options: chat over "Chat" in place of the updates.
  ChatOptions chat;
  // -floor and -recordask: floor control and recording requests in place
  // of the updates.
  SessionExtrasOptions extras;
  // -annotate: a polyline drawn through "Annotation" in place of the updates.
  AnnotateOptions annotate;

  ViewerCommand();

  // False with a message in *error for an unusable command line.
  bool parse(int argc, const char* const* argv, std::string* error);
  // Connects to target (or uses fd when it is not -1; either way the
  // descriptor is closed at the end), runs, prints the summary line to out
  // or the reason of a failure to err. 0 on success.
  int run(int fd, FILE* out, FILE* err) const;
  // The same with the media datagram's descriptor (a packet socket; -1
  // for none), for a caller that plays the server.
  int run(int fd, int mediaFd, FILE* out, FILE* err) const;

  // The "enc" list of the 6.0 offer: the -encodings list without its
  // pseudo-encodings, or the lossless default.
  std::vector<int> mediaEncodings() const;

 private:
  int runOn(Viewer& viewer, int mediaFd, MediaKeyListener* keys, FILE* out) const;
  int runMedia(Viewer& viewer, int mediaFd, const ViewerSdpOffer& offer, FILE* out) const;
  void sendInput(Viewer& viewer) const;
  // -ppm and -cuttextout at the end of a run.
  void writeFiles(const Viewer& viewer) const;
};

// "protocol 4.1, desktop "name", 1024x768, updates 2, rects Hextile:4 Raw:1".
std::string summaryLine(const Viewer& viewer, bool timedOut);
// At 6.0: "protocol 6.0, desktop "name", 1024x768, rtp packets 812, lost 0,
// nacks 0, frames 3, ..." with the FIR, PAUSE/RESUME and renegotiation
// counts of the run.
// With audio, ", audio packets 250, audio lost 0, audio markers 1" follows
// the video counts.
std::string summaryLineV6(const Viewer& viewer, const MediaStats& media, int renegotiations,
                          bool timedOut, const AudioStats* audio = nullptr);

}  // namespace refviewer
