// The viewer's side of the "Annotation" extension: it learns its colour,
// the line width, whether annotation is available and whether it may
// annotate, and sends polylines (one line shape per segment) and clears.
//
// refviewer -annotate X,Y,X,Y[,X,Y]... [-annotatecolour 0xRRGGBB|0xAARRGGBB]
//           [-annotatefade DELAY,DURATION] [-annotatewidth N]
//           [-annotaterepeat COUNT] host:port
// waits until annotation is available, sends the polyline (default: the
// server's colour and width, fading at once over 3000 ms; six hex digits
// are an opaque colour, eight give the alpha first; COUNT times in a row,
// default once) and prints
//   "annotation colour 0xAARRGGBB width N allowed 0|1"
//   "annotation repeated N" after every 1000th message of a repeat
//   "annotation sent N lines" (the lines of all messages)
// exit status 4 when annotation never became available or is not allowed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace refviewer {

class Viewer;

struct AnnotatePoint {
  int32_t x = 0;
  int32_t y = 0;
};

// What the server has told this viewer so far.
struct AnnotateState {
  std::optional<uint32_t> colour;
  std::optional<uint32_t> width;
  std::optional<uint16_t> version;
  std::optional<bool> available;
  std::optional<bool> allowed;
};

class AnnotateClient {
 public:
  explicit AnnotateClient(Viewer& viewer) : viewer_(viewer) {}

  // Message 8 with one line per segment of the polyline.
  static std::string encodePolyline(const std::vector<AnnotatePoint>& points, uint32_t colour,
                                    int32_t width, int32_t fadeDelayMs, int32_t fadeDurationMs);
  // Applies one server message; throws ViewerError (Protocol) for a bad one.
  static void apply(const std::string& payload, AnnotateState& state);

  // Reads the next "Annotation" message into state().
  void next();
  // Reads until available is set to that value.
  void waitAvailable(bool available);
  void sendPolyline(const std::vector<AnnotatePoint>& points, uint32_t colour, int32_t width,
                    int32_t fadeDelayMs, int32_t fadeDurationMs);
  void clear(bool fade);
  const AnnotateState& state() const noexcept { return state_; }

 private:
  Viewer& viewer_;
  AnnotateState state_;
};

struct AnnotateOptions {
  std::vector<AnnotatePoint> points;
  std::optional<uint32_t> colour;
  std::optional<int32_t> width;
  int32_t fadeDelayMs = 0;
  int32_t fadeDurationMs = 3000;
  long repeat = 1;

  bool active() const noexcept { return !points.empty(); }
  // True when the option is one of these (then *ok says whether its value
  // was good).
  bool parseOption(const std::string& arg, const std::string& value, bool* ok);
  int run(Viewer& viewer, FILE* out) const;
};

}  // namespace refviewer
