// The 6.0 run of the refviewer program: the RFB stream and the media
// datagram served from one poll loop.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"
#include "tools/refviewer/ViewerCommand.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/WavWriter.h"

namespace refviewer {

namespace {

int64_t nowMs() {
  return int64_t(plat::getMonoTime() / plat::kTimeUnitsPerMs);
}

// Set by SIGUSR1: a run of -audiofor ends as its time would.
volatile sig_atomic_t endListening = 0;

void onEndListening(int) {
  endListening = 1;
}

// One of the timed requests of the run, counted from the first frame.
struct Step {
  std::optional<int> at;
  bool done = false;
};

void writeMediaRate(const std::string& file, const std::vector<int64_t>& perSecond) {
  FILE* f = fopen(file.c_str(), "w");
  bool written = f != nullptr;
  for (size_t i = 0; written && i < perSecond.size(); i++)
    written = fprintf(f, "%lld\n", static_cast<long long>(perSecond[i])) > 0;
  if (f && fclose(f) != 0) written = false;
  if (!written) throw plat::Exception(0, "cannot write %s", file.c_str());
}

// The WAV file for audio of these codecs, or none without a path: 24 bits
// when L24 may come, else 16.
std::unique_ptr<WavWriter> audioWav(const std::string& path,
                                    const std::vector<AudioCodec>& codecs) {
  if (path.empty()) return nullptr;
  bool l24 = std::find(codecs.begin(), codecs.end(), AudioCodec::L24) != codecs.end();
  return std::make_unique<WavWriter>(path, AudioDecoder::kRate, AudioDecoder::kChannels,
                                     l24 ? 24 : 16);
}

}  // namespace

int ViewerCommand::runMedia(Viewer& viewer, int mediaFd, const ViewerSdpOffer& firstOffer,
                            FILE* out) const {
  if (mediaFd < 0)
    throw ViewerError(ViewerError::Kind::Unsupported, "6.0 needs the transport's datagram path");
  ViewerSdpOffer offer = firstOffer;
  ViewerSdpAnswer answer = ViewerSdpAnswer::read(viewer.sdpAnswer(), offer);
  if (answer.width > 0 && answer.height > 0 &&
      int64_t(answer.width) * answer.height <= Viewer::kMaxPixels)
    viewer.framebuffer().resize(answer.width, answer.height);
  auto send = [mediaFd](const std::string& d) {
    // A full path loses the datagram, as UDP would.
    ssize_t n;
    do {
      n = ::send(mediaFd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  };
  const int64_t start = nowMs();
  ViewerMedia media(viewer.framebuffer(), offer.ssrc, offer.cname, send);
  media.negotiated(answer);
  std::unique_ptr<WavWriter> wav, wav2;
  // The file the audio goes to: the second one once the renegotiation's
  // answer is taken.
  WavWriter* wavNow = nullptr;
  std::unique_ptr<FILE, decltype(&fclose)> log(nullptr, &fclose);
  bool logWritten = true;
  std::optional<AudioReceiver> audio;
  if (offer.audio) {
    wav = audioWav(audioWavFile, audioCodecs);
    wav2 = audioWav(audioWav2File, reaudioCodecs ? *reaudioCodecs : audioCodecs);
    wavNow = wav.get();
    audio.emplace(offer.audio->ssrc, send, [&wavNow](const std::vector<int32_t>& samples) {
      if (wavNow) wavNow->write(samples);
    });
    if (!audioLogFile.empty()) {
      log.reset(fopen(audioLogFile.c_str(), "w"));
      if (!log) throw plat::Exception(0, "cannot write %s", audioLogFile.c_str());
      // Whole lines as they come, for a reader that follows the run.
      setvbuf(log.get(), nullptr, _IOLBF, 0);
      audio->setArrival([&](const RtpHeader& h, AudioCodec codec, int64_t now) {
        if (fprintf(log.get(), "%lld %u %u %d %s\n", static_cast<long long>(now - start),
                    unsigned(h.seq), unsigned(h.timestamp), h.marker ? 1 : 0,
                    audioEncodingName(codec).c_str()) < 0)
          logWritten = false;
      });
    }
    audio->negotiated(answer.audio);
  }
  // The pseudo-encodings (the cursor among them) still go by SetEncodings.
  viewer.setEncodings(encodings);

  if (audioForMs) {
    struct sigaction sa = {};
    sa.sa_handler = onEndListening;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
  }
  const int64_t deadline = start + options.timeoutMs;
  std::vector<int64_t> perSecond;
  Step fir{firMs}, pause{pauseMs}, resume{resumeMs}, renegotiate{renegotiateMs};
  Step audioPause{audioPauseMs}, audioResume{audioResumeMs};
  Step* steps[] = {&fir, &pause, &resume, &renegotiate, &audioPause, &audioResume};
  int64_t lastStepMs = -1;
  bool offerOpen = false, inputSent = false, timedOut = false, mediaOpen = true;
  int renegotiations = 0;
  if (updates == 0 && !idleMs) {
    sendInput(viewer);
    inputSent = true;
  }

  auto readMedia = [&]() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(mediaFd, buf, sizeof buf, MSG_DONTWAIT);
      // Each datagram's own time: a long batch must not count what came
      // during it as come before it.
      const int64_t now = nowMs();
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) mediaOpen = false;
        return;
      }
      int64_t before = media.stats().bytes;
      std::string datagram(buf, size_t(n));
      // The audio stream's RTP is the audio receiver's; the rest (RTCP
      // too) is the video's.
      if (!audio || !audio->received(datagram, now)) media.received(datagram, now);
      size_t second = size_t((now - start) / 1000);
      if (perSecond.size() <= second) perSecond.resize(second + 1, 0);
      perSecond[second] += media.stats().bytes - before;
    }
  };
  auto takeReInits = [&]() {
    ReInitMsg m;
    while (viewer.takeReInit(&m)) {
      if (m.offer) {
        // The server's own offer: answered with the viewer's stream.
        ViewerSdpOffer reply = offer;
        ViewerSdpAnswer theirs = ViewerSdpAnswer::readServerOffer(m.sdp, &reply);
        viewer.sendReInit(false, reply.write());
        media.negotiated(theirs);
        if (audio) audio->negotiated(theirs.audio);
        continue;
      }
      if (!offerOpen) protocolError("SDP answer in message 25 without an offer");
      ViewerSdpAnswer renegotiated = ViewerSdpAnswer::read(m.sdp, offer);
      media.negotiated(renegotiated);
      if (audio) {
        if (wav2 && wavNow != wav2.get()) {
          // What came before the answer stays in the first file.
          audio->flush(nowMs());
          wavNow = wav2.get();
        }
        audio->negotiated(renegotiated.audio);
      }
      if (!m.provisional) {
        offerOpen = false;
        renegotiations++;
      }
    }
  };
  auto processMessage = [&](int64_t now) {
    viewer.setTimeoutMs(int(std::max<int64_t>(1, deadline - now)));
    try {
      if (viewer.processMessage() == ServerMsg::ReInit) takeReInits();
    } catch (plat::TimedOut&) {
      timedOut = true;
    }
  };

  for (;;) {
    int64_t now = nowMs();
    int64_t wake = media.service(now);
    auto earliest = [&wake](int64_t t) {
      if (t >= 0 && (wake < 0 || t < wake)) wake = t;
    };
    if (audio) earliest(audio->service(now));
    int64_t firstFrame = media.firstFrameMs();
    if (firstFrame >= 0 && !inputSent) {
      sendInput(viewer);
      inputSent = true;
    }
    bool stepsDone = true;
    for (Step* step : steps) {
      if (!step->at || step->done) continue;
      stepsDone = false;
      if (firstFrame < 0) continue;
      int64_t due = firstFrame + *step->at;
      if (now < due) {
        earliest(due);
        continue;
      }
      step->done = true;
      lastStepMs = now;
      // The end of the run is looked at again at once, not at the next
      // datagram or the time limit.
      earliest(now);
      if (step == &fir) {
        media.requestFir(now);
      } else if (step == &pause) {
        media.requestPause(now);
      } else if (step == &resume) {
        media.requestResume(now);
      } else if (step == &audioPause || step == &audioResume) {
        if (audio && step == &audioPause) audio->requestPause(now);
        if (audio && step == &audioResume) audio->requestResume(now);
      } else {
        offer.sessionVersion++;
        if (offer.audio && reaudioCodecs) offer.audio = offer.audio->reoffer(*reaudioCodecs);
        viewer.sendReInit(true, offer.write());
        offerOpen = true;
      }
    }
    stepsDone = stepsDone && !offerOpen;
    if (stepsDone && firstFrame >= 0) {
      if (audioForMs) {
        int64_t end = firstFrame + *audioForMs;
        if (now >= end || endListening) break;
        earliest(end);
      } else if (idleMs) {
        int64_t idleEnd = std::max(media.lastMediaMs(), lastStepMs) + *idleMs;
        if (now >= idleEnd) break;
        earliest(idleEnd);
      } else if (media.stats().frames >= updates) {
        break;
      }
    }
    if (updates == 0 && !idleMs && !audioForMs && stepsDone) break;
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    earliest(deadline);
    if (viewer.hasBufferedInput()) {
      processMessage(now);
      if (timedOut) break;
      continue;
    }
    pollfd fds[2] = {{viewer.fd(), POLLIN, 0}, {mediaOpen ? mediaFd : -1, POLLIN, 0}};
    int rc = ::poll(fds, 2, int(std::max<int64_t>(0, wake - now)));
    if (rc < 0 && errno != EINTR) throw plat::SystemException("poll", errno);
    if (rc <= 0) continue;
    now = nowMs();
    if (fds[1].revents) readMedia();
    if (fds[0].revents) {
      processMessage(now);
      if (timedOut) break;
    }
  }
  media.bye();
  if (audio) {
    audio->flush(nowMs());
    audio->bye();
  }
  if (wav) wav->close();
  if (wav2) wav2->close();
  if (log && (fclose(log.release()) != 0 || !logWritten))
    throw plat::Exception(0, "cannot write %s", audioLogFile.c_str());
  writeFiles(viewer);
  if (!mediaRateFile.empty()) {
    // Every second of the session, the quiet ones at the end included.
    perSecond.resize(size_t((nowMs() - start) / 1000) + 1, 0);
    writeMediaRate(mediaRateFile, perSecond);
  }
  fprintf(out, "%s\n",
          summaryLineV6(viewer, media.stats(), renegotiations, timedOut,
                        audio ? &audio->stats() : nullptr)
              .c_str());
  return 0;
}

}  // namespace refviewer
