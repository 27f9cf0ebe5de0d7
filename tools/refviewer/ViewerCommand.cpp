/*
 * Turns a command line into one run of the viewer: parse() fills the settings and refuses
 * combinations that do not fit, then run() opens the connection and gives it to runOn(). That one
 * performs the handshake and passes the viewer to the first special mode in use, or else counts
 * framebuffer updates until enough have come or a time limit ends it. Failures after parsing
 * travel as exceptions up to run(), which prints one line for them and returns 1. parse() must
 * have succeeded before run() is called, as the run does not repeat its checks.
 */
#include "tools/refviewer/ViewerCommand.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/RandomSource.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/SctpConnect.h"
#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

// The whole text has to be a number from min to max, both included: "12x" fails because p does not
// reach the end. On failure *out keeps its value.
bool parseLong(const std::string& text, long min, long max, long* out) {
  int64_t v;
  const char* p = text.c_str();
  if (!plat::strToS64(v, &p, 0) || *p != '\0' || v < min || v > max) return false;
  *out = long(v);
  return true;
}

// A number (decimal or 0x hex) or a single character standing for itself.
bool parseKeysym(const std::string& text, uint32_t* out) {
  long v;
  // A lone digit is left to the number branch: "a" gives 97, but "5" gives 5 and not the code of
  // the character. The cast to uint8_t keeps a byte above 127 from turning into a huge value where
  // char is signed.
  if (text.size() == 1 && (text[0] < '0' || text[0] > '9')) {
    *out = uint8_t(text[0]);
    return true;
  }
  if (!parseLong(text, 0, 0xFFFFFFFFL, &v)) return false;
  *out = uint32_t(v);
  return true;
}

// For "10,20,1" the commas are at 2 and 5, so the middle part starts at 3 and is 5 - 2 - 1 = 2
// characters long. Without a first comma b is npos too, so one test covers both. A third comma
// ends up in the mask part, where parseLong refuses it.
bool parsePointer(const std::string& text, PointerInput* out) {
  size_t a = text.find(',');
  size_t b = a == std::string::npos ? a : text.find(',', a + 1);
  long x, y, mask;
  if (b == std::string::npos || !parseLong(text.substr(0, a), 0, 65535, &x) ||
      !parseLong(text.substr(a + 1, b - a - 1), 0, 65535, &y) ||
      !parseLong(text.substr(b + 1), 0, 255, &mask))
    return false;
  *out = PointerInput{int(x), int(y), int(mask)};
  return true;
}

bool parseVersion(const std::string& text, Version* out) {
  // Compared with the text of each version, so a spelling other than the one text() gives is
  // refused.
  for (Version v : {Version{3, 3}, Version{3, 7}, Version{3, 8}, Version{4, 1}}) {
    if (text == v.text()) {
      *out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

// The list for a run without -encodings. encodingsGiven is kept apart from it, because
// mediaEncodings() has another default.
ViewerCommand::ViewerCommand()
    : encodings{encoding::kHextile, encoding::kCopyRect, encoding::kRaw, encoding::kDesktopSize,
                encoding::kCursor} {}

// Options are applied as they are read and parsing stops at the first error, so after false the
// object holds a mix of old and new settings and should not be run. error must point to a string.
bool ViewerCommand::parse(int argc, const char* const* argv, std::string* error) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // An empty argument is handled as a target as well; it leaves target empty, so the check after
    // the loop still reports that none was given.
    if (arg.empty() || arg[0] != '-') {
      if (!target.empty()) {
        *error = "more than one host:port";
        return false;
      }
      target = arg;
      continue;
    }
    // The options without a value have to be handled before the next argument is fetched, or they
    // would swallow it.
    if (arg == "-ftlist") {
      ft.list = true;
      continue;
    }
    if (arg == "-chatopen") {
      chat.open = true;
      continue;
    }
    if (i + 1 >= argc) {
      *error = "missing value after " + arg;
      return false;
    }
    // Taken as it stands, even with a leading dash: "-ppm -key" writes to a file named "-key".
    std::string value = argv[++i];
    long n = 0;
    // Starts out true so that options taking any text need not touch it; the others put their
    // verdict here for the one check at the end of the loop body.
    bool ok = true;
    if (arg == "-version") {
      ok = parseVersion(value, &options.version);
    } else if (arg == "-format") {
      PixelFormat pf;
      ok = value == "server" || PixelFormat::fromName(value, &pf);
      // "server" clears a format set earlier on the line; with none set, runOn() sends no pixel
      // format.
      if (ok && value != "server") format = pf;
      if (ok && value == "server") format.reset();
    } else if (arg == "-encodings") {
      ok = parseEncodingList(value, &encodings);
      encodingsGiven = true;
    } else if (arg == "-updates") {
      ok = parseLong(value, 0, 1000000, &n);
      updates = int(n);
    } else if (arg == "-fullupdates") {
      ok = parseLong(value, 0, 1, &n);
      fullUpdates = n == 1;
    } else if (arg == "-ppm") {
      ppmFile = value;
    } else if (arg == "-key" || arg == "-keydown" || arg == "-keyup") {
      uint32_t key;
      ok = parseKeysym(value, &key);
      // -key adds a press and a release, the other two add one of them. "-keydown 0xffe1 -key a
      // -keyup 0xffe1" gives four events: Shift down, a down, a up, Shift up.
      if (ok && arg != "-keyup") keys.push_back({key, true});
      if (ok && arg != "-keydown") keys.push_back({key, false});
    } else if (arg == "-pointer") {
      PointerInput p;
      ok = parsePointer(value, &p);
      // There is a single pointer event per run; a later -pointer replaces it.
      if (ok) pointer = p;
    } else if (arg == "-cuttext") {
      cutText = value;
    } else if (arg == "-cuttextout") {
      cutTextFile = value;
    } else if (arg == "-timeout") {
      ok = parseLong(value, 1, 3600000, &n);
      options.timeoutMs = int(n);
    } else if (arg == "-idle") {
      ok = parseLong(value, 1, 3600000, &n);
      idleMs = int(n);
    } else if (arg == "-passwordenv") {
      // The name of a variable, so that the password is not on the command line.
      const char* password = std::getenv(value.c_str());
      // An unset and an empty variable are both refused. The message then quotes the name of the
      // variable, not its content.
      ok = password && *password;
      if (ok) options.password = password;
    } else if (arg == "-proto") {
      // Below 5.0 the version is chosen with -version.
      ok = value == "5.0" || value == "6.0";
      // 6.0 sets both flags, as it uses the 5.0 layer too. Code that means 5.0 alone therefore has
      // to test proto6 as well, as the -cloud check does.
      proto5 = ok;
      proto6 = value == "6.0";
    } else if (std::optional<int>* at = arg == "-fir"           ? &firMs
                                        : arg == "-pause"       ? &pauseMs
                                        : arg == "-resume"      ? &resumeMs
                                        : arg == "-renegotiate" ? &renegotiateMs
                                        : arg == "-audiopause"  ? &audioPauseMs
                                        : arg == "-audioresume" ? &audioResumeMs
                                        : arg == "-audiofor"    ? &audioForMs
                                                                : nullptr) {
      // at points to the field of the matched option; for another name it is null and the chain
      // goes on. 0 is a valid time, and because the fields are optional it is not confused with an
      // option that was not given.
      ok = parseLong(value, 0, 3600000, &n);
      *at = int(n);
    } else if (arg == "-mediarate") {
      ok = !value.empty();
      mediaRateFile = value;
    } else if (arg == "-audio") {
      ok = parseAudioCodecs(value, audioCodecs);
    } else if (arg == "-reaudio") {
      // Read into a local first, since reaudioCodecs is optional: having a value is what marks the
      // option as given in the checks below.
      std::vector<AudioCodec> codecs;
      ok = parseAudioCodecs(value, codecs);
      reaudioCodecs = codecs;
    } else if (std::string* file = arg == "-audiowav"    ? &audioWavFile
                                   : arg == "-audiowav2" ? &audioWav2File
                                   : arg == "-audiolog"  ? &audioLogFile
                                                         : nullptr) {
      ok = !value.empty();
      *file = value;
    } else if (arg == "-suite") {
      ok = !value.empty();
      suite = value;
    } else if (arg == "-user") {
      userName = value;
    } else if (arg == "-sso") {
      // 1: Kerberos with the platform's library.
      ok = value == "0" || value == "1";
      // An existing setup is kept, so the order counts: "-ssolib x -sso 1" keeps x, "-ssolib x
      // -sso 0" drops it.
      if (value == "1" && !kerberos) kerberos.emplace();
      if (value == "0") kerberos.reset();
    } else if (arg == "-ssolib" || arg == "-ssodeleg" || arg == "-ssopackages") {
      // Each of these three switches single sign-on on by itself, also after an earlier "-sso 0".
      if (!kerberos) kerberos.emplace();
      ok = !value.empty();
      if (arg == "-ssolib") kerberos->library = value;
      if (arg == "-ssodeleg") kerberos->delegate = value == "1";
      if (arg == "-ssopackages") {
        // The list given replaces the packages held so far instead of adding to them.
        kerberos->packages.clear();
        // "a,b" gives "a" from 0 and then "b" from 2, where no further comma is found and the rest
        // is taken. The break has to come before the step, since npos + 1 would wrap round to 0
        // and start over. Empty pieces are kept.
        for (size_t start = 0, comma;; start = comma + 1) {
          comma = value.find(',', start);
          kerberos->packages.push_back(value.substr(start, comma - start));
          if (comma == std::string::npos) break;
        }
      }
    } else if (arg == "-itanswer") {
      ok = interactive->addAnswer(value);
    } else if (arg == "-itscript") {
      // Returns at once because loadScript has filled in its own message, which the general "bad
      // value" text would overwrite.
      if (!interactive->loadScript(value, error)) return false;
    } else if (arg == "-itchunk") {
      ok = parseLong(value, 1, 65536, &n);
      interactive->setChunk(int(n));
    } else if (arg == "-pubkey" || arg == "-pubkeycert") {
      ok = !value.empty();
      (arg == "-pubkey" ? pubkeyFile : pubkeyCertFile) = value;
    } else if (arg == "-transport") {
      ok = value == "tcp" || value == "sctp";
      sctp = value == "sctp";
    } else if (fops.parse(arg, value, &ok)) {
      // A file-operation command, kept in order.
    } else if (arg == "-shared") {
      ok = parseLong(value, 0, 1, &n);
      options.shared = n != 0;
    } else if (ft.parseOption(arg, value, &ok)) {
    } else if (print.parseOption(arg, value, &ok)) {
    } else if (chat.parseOption(arg, value, &ok)) {
    } else if (cloud.parseOption(arg, value, &ok)) {
    } else if (extras.parseOption(arg, value, &ok)) {
    } else if (annotate.parseOption(arg, value, &ok)) {
    } else {
      *error = "unknown option " + arg;
      // Reached when none of the option sets above claimed the name. Their parsers return whether
      // the option is theirs and report on its value through ok, which keeps an unknown option
      // apart from a bad value.
      return false;
    }
    if (!ok) {
      *error = "bad value \"" + value + "\" for " + arg;
      return false;
    }
  }
  // The checks from here on wait for the end of the loop because options may come in any order.
  if (target.empty()) {
    *error = "no host:port given";
    return false;
  }
  // proto6 is asked for separately since -proto 6.0 has set proto5 too.
  if (cloud.active() && (!proto5 || proto6 || sctp)) {
    *error = "-cloud needs -proto 5.0 and its own transport";
    return false;
  }
  if (!cloud.check(error)) return false;
  if (print.active() && ft.active()) {
    *error = "printing and file transfer cannot be combined";
    return false;
  }
  if (chat.active() && (print.active() || ft.active() || !fops.empty())) {
    *error = "chat cannot be combined with file transfer, printing or file operations";
    return false;
  }
  if (kerberos && !proto5) {
    *error = "-sso and its options need -proto 5.0 (authentication method 4)";
    return false;
  }
  if (proto6 && !sctp) {
    *error = "-proto 6.0 needs -transport sctp: its media travels over the datagram path";
    return false;
  }
  // audioOption gathers what makes sense only together with -audio. mediaOption adds what needs no
  // more than -proto 6.0, with -audio itself and -audiofor among it. The optional fields count as
  // soon as they are given, even with the value 0.
  bool audioOption = !audioWavFile.empty() || audioPauseMs || audioResumeMs || reaudioCodecs ||
                     !audioWav2File.empty() || !audioLogFile.empty();
  bool mediaOption = firMs || pauseMs || resumeMs || renegotiateMs || !mediaRateFile.empty() ||
                     !audioCodecs.empty() || audioOption || audioForMs;
  // The wider need is checked first: "-reaudio l16" alone is told about -proto 6.0, then with that
  // about -audio, and last about -renegotiate.
  if (mediaOption && !proto6) {
    *error =
        "-fir, -pause, -resume, -renegotiate, -mediarate and the -audio options need -proto 6.0";
    return false;
  }
  if (audioOption && audioCodecs.empty()) {
    *error = "-audiowav, -audiopause, -audioresume, -reaudio, -audiowav2 and -audiolog need -audio";
    return false;
  }
  if ((reaudioCodecs || !audioWav2File.empty()) && !renegotiateMs) {
    *error = "-reaudio and -audiowav2 need -renegotiate";
    return false;
  }
  // The last check decides the result and fills in error itself.
  return print.check(error);
}

// One line for a run by updates. Keep-alives and the timeout are named only if there were any, so
// a run without them ends with the rectangle counts.
std::string summaryLine(const Viewer& viewer, bool timedOut) {
  const Framebuffer& fb = viewer.framebuffer();
  std::string line = "protocol " + viewer.version().text() + ", desktop \"" + viewer.desktopName() +
                     "\", " + std::to_string(fb.width()) + "x" + std::to_string(fb.height()) +
                     ", updates " + std::to_string(viewer.stats().updates) + ", rects";
  if (viewer.stats().rectsByEncoding.empty()) line += " none";
  // Each encoding adds a name:count pair after a space, in the order of the container.
  for (const auto& [enc, count] : viewer.stats().rectsByEncoding) {
    line += ' ';
    line += encodingName(enc);
    line += ':';
    line += std::to_string(count);
  }
  if (viewer.stats().keepAlivesAnswered)
    line += ", keep-alives " + std::to_string(viewer.stats().keepAlivesAnswered);
  if (timedOut) line += ", timed out";
  return line;
}

// The line for a media run. The packet, loss, nack and frame counts are always there; audio may be
// null, which leaves out the audio counts.
std::string summaryLineV6(const Viewer& viewer, const MediaStats& media, int renegotiations,
                          bool timedOut, const AudioStats* audio) {
  const Framebuffer& fb = viewer.framebuffer();
  std::string line = "protocol " + viewer.version().text() + ", desktop \"" + viewer.desktopName() +
                     "\", " + std::to_string(fb.width()) + "x" + std::to_string(fb.height()) +
                     ", rtp packets " + std::to_string(media.packets) + ", lost " +
                     std::to_string(media.lost) + ", nacks " + std::to_string(media.nacksSent) +
                     ", frames " + std::to_string(media.frames);
  // Tied to the request and not to the result: once a FIR was sent the count is printed even if it
  // is 0, which shows that no frame followed. Pauses and resumes work the same way.
  if (media.firsSent) line += ", frames after fir " + std::to_string(media.framesAfterFir);
  if (media.pausesSent)
    line += ", paused " + std::to_string(media.pausedNotices) + ", packets while paused " +
            std::to_string(media.packetsWhilePaused);
  if (media.resumesSent)
    line += ", resume acks " + std::to_string(media.resumeAcks) + ", frames after resume " +
            std::to_string(media.framesAfterResume);
  if (audio)
    line += ", audio packets " + std::to_string(audio->packets) + ", audio lost " +
            std::to_string(audio->lost) + ", audio markers " + std::to_string(audio->markers);
  if (renegotiations) line += ", renegotiated " + std::to_string(renegotiations);
  if (viewer.stats().cursors) line += ", cursors " + std::to_string(viewer.stats().cursors);
  if (viewer.stats().keepAlivesAnswered)
    line += ", keep-alives " + std::to_string(viewer.stats().keepAlivesAnswered);
  if (timedOut) line += ", timed out";
  return line;
}

std::vector<int> ViewerCommand::mediaEncodings() const {
  // The constructor's list is not used here, as it holds pseudo-encodings and lacks ZRLE.
  if (!encodingsGiven)
    return {encoding::kZRLE, encoding::kCopyRect, encoding::kHextile, encoding::kRaw};
  std::vector<int> list;
  // The pseudo-encodings are negative; the payload carries none of them.
  for (int e : encodings)
    if (e >= 0) list.push_back(e);
  // Keeps the order of the command line; "-encodings" with ZRLE and Cursor leaves ZRLE. The list
  // is empty if nothing but pseudo-encodings was given.
  return list;
}

// The kinds go out in this fixed order whatever their order on the command line; only the keys
// keep theirs among themselves. The cast loses nothing, since parsePointer holds the mask to 255.
void ViewerCommand::sendInput(Viewer& viewer) const {
  for (const KeyInput& key : keys) viewer.keyEvent(key.keysym, key.down);
  if (pointer) viewer.pointerEvent(pointer->x, pointer->y, uint8_t(pointer->mask));
  if (cutText) viewer.clientCutText(*cutText);
}

// The parameter keys hides the member of that name: here it is the listener for the media keys,
// and null means there is none. Returns the exit code and leaves errors to the caller as
// exceptions.
int ViewerCommand::runOn(Viewer& viewer, int mediaFd, MediaKeyListener* keys, FILE* out) const {
  // A copy, because this method is const and the layer, the offer and the extensions belong to
  // this one connection.
  ViewerOptions spoken = options;
  if (proto5) {
    // The factory is set from outside; without one, -proto 5.0 and 6.0 end here before anything is
    // sent.
    if (!layerFactory) throw ViewerError(ViewerError::Kind::Unsupported, "this program has no 5.0");
    spoken.layer = layerFactory(*this);
    if (keys) spoken.layer->setMediaKeyListener(keys);
  }
  // Lives on past the handshake: runMedia gets the same offer whose text was sent. For other
  // protocols it stays unfilled.
  ViewerSdpOffer offer;
  if (proto6) {
    plat::randomFill(&offer.sessionId, sizeof offer.sessionId);
    // Kept within 62 bits, so that later versions never wrap.
    offer.sessionId >>= 2;
    // Drawn again on 0, which is kept out as an SSRC.
    do {
      plat::randomFill(&offer.ssrc, sizeof offer.ssrc);
    } while (offer.ssrc == 0);
    offer.cname = "refviewer-" + std::to_string(offer.ssrc);
    if (!audioCodecs.empty()) {
      uint32_t audioSsrc = 0;
      // Must differ from the video SSRC as well, since write() throws when the two are equal.
      do {
        plat::randomFill(&audioSsrc, sizeof audioSsrc);
      } while (audioSsrc == 0 || audioSsrc == offer.ssrc);
      offer.audio = ViewerAudioOffer::forCodecs(audioCodecs, audioSsrc);
      // The feedback is offered if either time was given, as both requests depend on the server
      // accepting it.
      offer.audio->pauseFeedback = audioPauseMs || audioResumeMs;
    }
    offer.encodings = mediaEncodings();
    if (format) offer.pixelFormat = pixelFormatText(*format);
    // Written last, when all fields are in place; later changes to offer would not reach the
    // server.
    spoken.sdpOffer = offer.write();
  }
  for (const std::string& name : extras.extensions()) spoken.extensions.push_back(name);
  viewer.handshake(spoken);
  // Asks the connection, after the handshake, and not the option. From here the first mode that
  // matches takes over the whole run.
  if (viewer.isV6()) return runMedia(viewer, mediaFd, offer, out);
  if (!fops.empty()) return fops.run(viewer, out);
  if (chat.active()) return chat.run(viewer, options.timeoutMs, out);
  if (annotate.active()) return annotate.run(viewer, out);
  // File operations, chat and annotation have returned by now, so the format and encodings set
  // here do not apply to them.
  if (format) viewer.setPixelFormat(*format);
  viewer.setEncodings(encodings);
  if (print.active()) return runPrinting(viewer, print, ft, options.timeoutMs, idleMs, out);
  if (ft.active()) return runFileTransfer(viewer, ft, options.timeoutMs, idleMs, out);
  if (extras.active()) return runSessionExtras(viewer, extras, options.timeoutMs, out);
  auto msFromNow = [](int ms) {
    return plat::getMonoTime() + plat::Time(ms) * plat::kTimeUnitsPerMs;
  };
  // Fixed once for the whole loop: arriving messages push back the idle end but never this one.
  plat::Time deadline = msFromNow(options.timeoutMs);
  // When the run ends for want of further updates (-idle); unset before the
  // first.
  std::optional<plat::Time> idleEnd;
  bool timedOut = false;
  // The end of the first update, where -fullupdates starts its clock.
  std::optional<plat::Time> firstEnd;
  // With -updates 0 nothing is requested, the input goes out at once and the loop below does not
  // run. Otherwise the first request is a full one, as there is no picture yet to build on.
  if (updates == 0)
    sendInput(viewer);
  else
    viewer.requestUpdate(false);
  while (viewer.stats().updates < updates) {
    // The nearer of the two ends counts. With -timeout 10000 and -idle 500 the first update may
    // take up to 10 seconds; after it, half a second of silence ends the run.
    plat::Time end = idleEnd ? std::min(deadline, *idleEnd) : deadline;
    // Whole milliseconds, rounded down, so with less than one left the time counts as up.
    plat::Time left = (end - plat::getMonoTime()) / plat::kTimeUnitsPerMs;
    ServerMsg msg = ServerMsg::LayerMsg;
    bool expired = left <= 0;
    if (!expired) {
      // Limits the wait inside processMessage to what is left, so that a silent server cannot hold
      // the run beyond its end.
      viewer.setTimeoutMs(int(left));
      try {
        msg = viewer.processMessage();
      } catch (plat::TimedOut&) {
        expired = true;
      }
    }
    if (expired) {
      // Running into the idle end is a normal finish; just the overall limit is reported as a
      // timeout.
      timedOut = end == deadline;
      break;
    }
    // Any message counts: a large update may take a while to arrive.
    if (idleMs && (idleEnd || msg == ServerMsg::UpdateEnd)) idleEnd = msFromNow(*idleMs);
    if (msg != ServerMsg::UpdateEnd) continue;
    // Input is held back until the first update is complete and goes out before the next request,
    // so that request follows it on the wire.
    if (viewer.stats().updates == 1) {
      sendInput(viewer);
      firstEnd = plat::getMonoTime();
    }
    // For -updates 3 this asks again after the first and second update; after the third no request
    // is left unanswered.
    if (viewer.stats().updates < updates) viewer.requestUpdate(!fullUpdates);
  }
  // Taken before the files are written, so that disk time does not count in the measured span.
  plat::Time lastEnd = plat::getMonoTime();
  // Throws if a file cannot be written, and then no summary line appears.
  writeFiles(viewer);
  fprintf(out, "%s\n", summaryLine(viewer, timedOut).c_str());
  // The clock starts at the end of the first update, hence one less in the count: 11 updates are
  // reported as 10. Without a first update there is nothing to measure.
  if (fullUpdates && firstEnd)
    fprintf(out, "full updates %d in %lld us\n", viewer.stats().updates - 1,
            static_cast<long long>((lastEnd - *firstEnd) * 1000 / plat::kTimeUnitsPerMs));
  // A timeout also returns 0; the summary line is where it shows.
  return 0;
}

void ViewerCommand::writeFiles(const Viewer& viewer) const {
  if (!ppmFile.empty() && !viewer.framebuffer().savePpm(ppmFile))
    throw plat::Exception(0, "cannot write %s", ppmFile.c_str());
  if (!cutTextFile.empty()) {
    FILE* f = fopen(cutTextFile.c_str(), "wb");
    const std::string& text = viewer.serverCutText();
    // A file that could not be opened and a short write are both remembered here and reported
    // after the close.
    bool written = f && fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may not reach the disk until fclose, so its result counts as well; a full disk
    // may show up only there.
    if (f && fclose(f) != 0) written = false;
    if (!written) throw plat::Exception(0, "cannot write %s", cutTextFile.c_str());
  }
}

int ViewerCommand::run(int fd, FILE* out, FILE* err) const {
  // For callers without a separate media descriptor.
  return run(fd, -1, out, err);
}

// A negative fd means that the connection to target is still to be made; otherwise the given one
// is used and is closed in the end, on failure too. Returns runOn()'s code, or 1 after printing
// the error to err.
int ViewerCommand::run(int fd, int mediaFd, FILE* out, FILE* err) const {
  interactive->setReport(out);
  try {
    // Outlives the viewer: it waits for the association to close.
    SctpBridge bridge;
    MediaKeyListener* keys = nullptr;
    // The cloud comes first; parse() has already refused it together with SCTP.
    if (fd < 0 && cloud.active()) {
      fd = cloud.connect(target, options.timeoutMs, &cloudPeer, err);
    } else if (fd < 0) {
      fd = sctp ? bridge.connect(target, options.timeoutMs) : connectTcp(target, options.timeoutMs);
      if (sctp) {
        // With SCTP the bridge supplies the media descriptor in place of the caller's and listens
        // for the media keys.
        mediaFd = bridge.mediaFd();
        keys = &bridge;
      }
    }
    Viewer viewer(fd, true);
    // The viewer owns the descriptor now. Without this the close at the end would hit it a second
    // time after an error, when the number may already belong to something else.
    fd = -1;
    return runOn(viewer, mediaFd, keys, out);
  } catch (ViewerError& e) {
    // The handlers are tried in order, so the specific kinds have to stand before std::exception,
    // which would otherwise catch those derived from it. By now the viewer and then the bridge
    // have been destroyed.
    fprintf(err, "refviewer: %s: %s", ViewerError::kindName(e.kind()), e.what());
    if (!e.typeName().empty()) fprintf(err, " [%s]", e.typeName().c_str());
    fprintf(err, "\n");
  } catch (rdr::EndOfStream&) {
    fprintf(err, "refviewer: connection closed by server\n");
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof(text));
    fprintf(err, "refviewer: %s\n", text);
  } catch (std::exception& e) {
    fprintf(err, "refviewer: %s\n", e.what());
  }
  // Reached only after an error. fd is still open here if it failed before the viewer took it
  // over, for instance while the cloud or bridge was being set up around a given one.
  if (fd >= 0) ::close(fd);
  return 1;
}

}  // namespace refviewer
