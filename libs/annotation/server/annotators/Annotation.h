// Annotation shapes and the record that places one on the desktop.
//
// Colours are 0xAARRGGBB. Shapes travel in the "Annotation" extension and on
// the overlay channel "Annotator": a u16 (viewer) or u8 (channel) type, then
// the body that read/write handle. Every coordinate and width read from the
// wire is clamped to 16 bits before anything adds to it, so no later sum can
// overflow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/rfb/Rect.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace annotation {

enum ShapeType : uint32_t {
  kShapeLine = 0,
  // Built by the drawing side only; never read from a viewer.
  kShapeLineSequence = 1,
};

// Clamps to -32768..32767 (a width to 0..32767).
int32_t clampCoord(int64_t v);
int32_t clampWidth(int64_t v);

class ShapeData {
 public:
  virtual ~ShapeData() = default;
  virtual void read(rdr::InStream& in) = 0;
  virtual void write(rdr::OutStream& out) const = 0;
  // Moves the shape by the rectangle's top-left corner.
  virtual void translate(const rfb::Rect& by) = 0;
  virtual rfb::Rect boundingRect() const = 0;
  virtual std::string describe() const = 0;
};

using ShapePtr = plat::SharedPtr<ShapeData>;

class LineData : public ShapeData {
 public:
  LineData() = default;
  LineData(int32_t x1_, int32_t y1_, int32_t x2_, int32_t y2_, int32_t width_)
      : x1(x1_), y1(y1_), x2(x2_), y2(y2_), width(width_) {}

  // Wire order: x1, x2, y1, y2, width.
  void read(rdr::InStream& in) override;
  void write(rdr::OutStream& out) const override;
  void translate(const rfb::Rect& by) override;
  rfb::Rect boundingRect() const override;
  std::string describe() const override;

  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0, width = 0;
};

class LineSequenceData : public ShapeData {
 public:
  static constexpr uint32_t kMaxPoints = 65535;

  LineSequenceData() = default;
  explicit LineSequenceData(int32_t width) : width_(width) {}

  void read(rdr::InStream& in) override;
  void write(rdr::OutStream& out) const override;
  void translate(const rfb::Rect& by) override;
  rfb::Rect boundingRect() const override;
  std::string describe() const override;

  void addPoint(const rfb::Point& p);
  // Empties it for another sequence of `width`, keeping its storage.
  void reset(int32_t width) noexcept {
    points_.clear();
    width_ = width;
    boundsValid_ = false;
  }
  const std::vector<rfb::Point>& points() const noexcept { return points_; }
  int32_t width() const noexcept { return width_; }

 private:
  mutable rfb::Rect bounds_;
  mutable bool boundsValid_ = false;
  std::vector<rfb::Point> points_;
  int32_t width_ = 0;
};

// A zeroed line for type 0; null for any other type.
ShapePtr createShape(uint32_t type);

class Annotation {
 public:
  static constexpr int64_t kNever = INT64_MAX;

  // A fading annotation: ids come from a process-wide counter.
  Annotation(uint64_t owner, uint32_t shapeType, ShapePtr shape, uint32_t colour,
             int64_t durationMs, int64_t fadeStartMs);
  // A persistent one with the given id, for drawing.
  Annotation(uint64_t owner, uint32_t shapeType, ShapePtr shape, uint32_t colour, uint32_t id);

  uint64_t owner() const noexcept { return owner_; }
  uint32_t shapeType() const noexcept { return shapeType_; }
  const ShapePtr& shape() const noexcept { return shape_; }
  // The line, or null for any other shape.
  const LineData* line() const {
    return shapeType_ == kShapeLine ? static_cast<const LineData*>(shape_.get()) : nullptr;
  }
  uint32_t colour() const noexcept { return colour_; }
  int64_t duration() const noexcept { return duration_; }
  int64_t fadeStart() const noexcept { return fadeStart_; }
  int32_t steps() const noexcept { return steps_; }
  int32_t step() const noexcept { return step_; }
  uint32_t id() const noexcept { return id_; }
  uint32_t group() const noexcept { return group_; }
  void setGroup(uint32_t g) noexcept { group_ = g; }
  // A drawing record made over for another owner, colour and id.
  void redrawAs(uint64_t owner, uint32_t colour, uint32_t id) noexcept;
  uint32_t sequenceFlag() const noexcept { return sequence_; }
  void setSequenceFlag(uint32_t f) noexcept { sequence_ = f; }

  // False only for a line whose two points are equal.
  bool isDrawable() const;
  // Sets the fade start to now unless fading has begun.
  void startFading(int64_t nowMs) {
    if (step_ <= 0) fadeStart_ = nowMs;
    fadingBegun_ = true;
  }
  // Whether startFading was called: the overlay's record has left its wait.
  bool fadingBegun() const noexcept { return fadingBegun_; }
  int64_t nextStepTime() const { return duration_ < 0 ? kNever : stepLength_ * step_ + fadeStart_; }
  uint32_t colourAtStep(int32_t step) const;
  uint32_t currentColour() const { return colourAtStep(step_); }
  // One step on (two when lagging more than two behind `nowMs`).
  void advance(int64_t nowMs) {
    if (fadeStart_ < 0 || duration_ < 0) return;
    // Steps of a positive length: the step now due is past step_ + 2 once
    // (nowMs - fadeStart_) / stepLength_ is, without dividing.
    if (stepLength_ != 0 && nowMs - fadeStart_ >= stepLength_ * (int64_t(step_) + 3))
      step_ += 2;
    else
      step_ += 1;
  }

  static int32_t stepsFor(int64_t durationMs, uint32_t colour);

 private:
  uint64_t owner_;
  uint32_t shapeType_;
  ShapePtr shape_;
  uint32_t colour_;
  uint32_t rgb_;
  int64_t duration_;
  int32_t steps_;
  // duration_ / steps_, asked for on every step of every record.
  int64_t stepLength_;
  int64_t fadeStart_;
  int32_t step_ = 0;
  uint32_t id_;
  uint32_t group_;
  uint32_t sequence_ = 0;
  bool fadingBegun_ = false;
};

}  // namespace annotation
