// The refviewer program: its command line and one run of it.
//
//   refviewer [-version 3.3|3.7|3.8|4.1] [-format NAME] [-encodings LIST]
//             [-updates N] [-ppm FILE] [-key|-keydown|-keyup KEYSYM]... [-pointer X,Y,MASK]
//             [-cuttext TEXT] [-cuttextout FILE] [-timeout MS] [-idle MS] [-shared 0|1]
//             [-passwordenv VAR]
//             [-proto 5.0 [-suite NAME] [-user NAME]] [-transport tcp|sctp]
//             [-ftsend PATH]... [-ftfetch DIR] [-ftlist] [-ftabortafter N] [-ftwindow N]
//             [-ftcompress 0|1]
//             [-printer NAME]... [-printpaper CODE] [-printdefault NAME] [-printdir DIR]
//             [-printjobs N]
//             [-fopsdir FOLDER] [-fopslist FOLDER|-fopsrename OLD/NEW|-fopsdelete NAME|
//              -fopsmkdir NAME]... host:port
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/refviewer/FopsClient.h"
#include "tools/refviewer/FtClient.h"
#include "tools/refviewer/PixelFormat.h"
#include "tools/refviewer/PrintOptions.h"
#include "tools/refviewer/Viewer.h"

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
      "[-encodings raw,hextile,...] [-updates N] [-ppm FILE] [-key|-keydown|-keyup KEYSYM] "
      "[-pointer X,Y,MASK] "
      "[-cuttext TEXT] [-cuttextout FILE] [-timeout MS] [-idle MS] [-shared 0|1] "
      "[-passwordenv VAR] "
      "[-proto 5.0 [-suite NAME] [-user NAME]] [-transport tcp|sctp] "
      "[-ftsend PATH]... [-ftfetch DIR] [-ftlist] [-ftabortafter N] [-ftwindow N] "
      "[-ftcompress 0|1] "
      "[-printer NAME]... [-printpaper CODE] [-printdefault NAME] [-printdir DIR] "
      "[-printjobs N] "
      "[-fopsdir FOLDER] [-fopslist FOLDER|-fopsrename OLD/NEW|-fopsdelete NAME|-fopsmkdir "
      "NAME]... host:port";
  // Makes the 5.0 layer for a run; the program that links the 5.0 client
  // sets it.
  using LayerFactory = std::function<std::shared_ptr<SessionLayer>(const ViewerCommand&)>;

  ViewerOptions options;
  // Absent: keep the server's format.
  std::optional<PixelFormat> format;
  std::vector<int> encodings;
  int updates = 1;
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
  LayerFactory layerFactory;
  // -transport sctp: RFB over an SCTP association over UDP to target.
  bool sctp = false;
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

  ViewerCommand();

  // False with a message in *error for an unusable command line.
  bool parse(int argc, const char* const* argv, std::string* error);
  // Connects to target (or uses fd when it is not -1; either way the
  // descriptor is closed at the end), runs, prints the summary line to out
  // or the reason of a failure to err. 0 on success.
  int run(int fd, FILE* out, FILE* err) const;

 private:
  int runOn(Viewer& viewer, FILE* out) const;
  void sendInput(Viewer& viewer) const;
};

// "protocol 4.1, desktop "name", 1024x768, updates 2, rects Hextile:4 Raw:1".
std::string summaryLine(const Viewer& viewer, bool timedOut);

}  // namespace refviewer
