/*
 * Converts shapes to and from their wire form and works out how an annotation fades from its
 * placed colour to full transparency. A shape fills itself through read, is moved by translate and
 * gives its extent, stroke included, through boundingRect. The record around it fixes the number
 * and length of its fade steps at construction. From then on colourAtStep derives a colour from
 * those figures and a step number, changing nothing.
 */
#include "libs/annotation/server/annotators/Annotation.h"

#include <algorithm>
#include <cstdio>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace annotation {

namespace {

uint32_t nextId = 0;

int32_t readCoord(rdr::InStream& in) {
  return clampCoord(in.readS32());
}

}  // namespace

int32_t clampCoord(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, -32768, 32767));
}

int32_t clampWidth(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, 0, 32767));
}

void LineData::read(rdr::InStream& in) {
  x1 = readCoord(in);
  x2 = readCoord(in);
  y1 = readCoord(in);
  y2 = readCoord(in);
  width = clampWidth(in.readS32());
}

void LineData::write(rdr::OutStream& out) const {
  out.writeS32(x1);
  out.writeS32(x2);
  out.writeS32(y1);
  out.writeS32(y2);
  out.writeS32(width);
}

void LineData::translate(const rfb::Rect& by) {
  x1 = clampCoord(int64_t(x1) + by.tl.x);
  x2 = clampCoord(int64_t(x2) + by.tl.x);
  y1 = clampCoord(int64_t(y1) + by.tl.y);
  y2 = clampCoord(int64_t(y2) + by.tl.y);
}

rfb::Rect LineData::boundingRect() const {
  return rfb::Rect(std::min(x1, x2) - width, std::min(y1, y2) - width, std::max(x1, x2) + width,
                   std::max(y1, y2) + width);
}

std::string LineData::describe() const {
  char text[128];
  std::snprintf(text, sizeof(text), "Line, width: %d point: %d,%d point: %d,%d", width, x1, y1, x2,
                y2);
  return text;
}

void LineSequenceData::read(rdr::InStream& in) {
  int32_t width = clampWidth(in.readS32());
  uint32_t count = in.readU32();
  if (count > kMaxPoints)
    throw plat::ProtocolError("Maximum number of annotation line sequence points exceeded");
  // Filled aside and swapped in last, so a read that throws part way leaves the old points, width
  // and cached box as they were.
  std::vector<rfb::Point> points;
  points.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    int32_t x = readCoord(in);
    int32_t y = readCoord(in);
    points.emplace_back(x, y);
  }
  width_ = width;
  points_.swap(points);
  boundsValid_ = false;
}

void LineSequenceData::write(rdr::OutStream& out) const {
  out.writeS32(width_);
  out.writeU32(uint32_t(points_.size()));
  for (const rfb::Point& p : points_) {
    out.writeS32(p.x);
    out.writeS32(p.y);
  }
}

void LineSequenceData::translate(const rfb::Rect& by) {
  for (rfb::Point& p : points_)
    p = rfb::Point(clampCoord(int64_t(p.x) + by.tl.x), clampCoord(int64_t(p.y) + by.tl.y));
  boundsValid_ = false;
}

void LineSequenceData::addPoint(const rfb::Point& p) {
  points_.push_back(p);
  boundsValid_ = false;
}

// The box is kept until read, translate, addPoint or reset drops it; any new code that changes the
// points or width must clear boundsValid_ too. With no points the box surrounds the origin.
rfb::Rect LineSequenceData::boundingRect() const {
  if (boundsValid_) return bounds_;
  if (points_.empty()) {
    bounds_ = rfb::Rect(-width_, -width_, width_, width_);
  } else {
    rfb::Rect r(points_[0], points_[0]);
    for (const rfb::Point& p : points_)
      r = rfb::Rect(std::min(r.tl.x, p.x), std::min(r.tl.y, p.y), std::max(r.br.x, p.x),
                    std::max(r.br.y, p.y));
    bounds_ = rfb::Rect(r.tl.x - width_, r.tl.y - width_, r.br.x + width_, r.br.y + width_);
  }
  boundsValid_ = true;
  return bounds_;
}

std::string LineSequenceData::describe() const {
  std::string text = "Line sequence, width " + std::to_string(width_);
  for (const rfb::Point& p : points_)
    text += " point " + std::to_string(p.x) + "," + std::to_string(p.y);
  return text;
}

ShapePtr createShape(uint32_t type) {
  if (type == kShapeLine) return ShapePtr(new LineData());
  return ShapePtr();
}

// 3000 ms at alpha 160 would give 18 ms per level, so the count becomes 3000 / 30 = 100; 9600 ms
// gives 60 ms per level and keeps 160 steps. Alpha 0 must return before the division.
int32_t Annotation::stepsFor(int64_t durationMs, uint32_t colour) {
  int64_t alpha = colour >> 24;
  if (durationMs == 0) return 0;
  if (durationMs < 0 || alpha == 0) return 1;
  // No step shorter than 30 ms.
  if (durationMs / alpha >= 30) return int32_t(alpha);
  return int32_t(std::min<int64_t>(durationMs / 30, INT32_MAX));
}

// Members are initialised in the order the class declares them, so steps_ has to stay ahead of
// stepLength_ and id_ ahead of group_.
Annotation::Annotation(uint64_t owner, uint32_t shapeType, ShapePtr shape, uint32_t colour,
                       int64_t durationMs, int64_t fadeStartMs)
    : owner_(owner),
      shapeType_(shapeType),
      shape_(shape),
      colour_(colour),
      rgb_(colour & 0xFFFFFF),
      duration_(durationMs),
      steps_(stepsFor(durationMs, colour)),
      stepLength_(steps_ >= 1 ? duration_ / steps_ : 0),
      fadeStart_(fadeStartMs),
      id_(nextId++),
      group_(id_) {}

Annotation::Annotation(uint64_t owner, uint32_t shapeType, ShapePtr shape, uint32_t colour,
                       uint32_t id)
    : owner_(owner),
      shapeType_(shapeType),
      shape_(shape),
      colour_(colour),
      rgb_(colour & 0xFFFFFF),
      duration_(-1),
      steps_(1),
      stepLength_(-1),
      fadeStart_(-1),
      id_(id),
      group_(id) {}

// The shape, timing and step are left alone: the caller resets the shape itself.
void Annotation::redrawAs(uint64_t owner, uint32_t colour, uint32_t id) noexcept {
  owner_ = owner;
  colour_ = colour;
  rgb_ = colour & 0xFFFFFF;
  id_ = id;
  group_ = id;
  sequence_ = 0;
}

bool Annotation::isDrawable() const {
  const LineData* l = line();
  if (!l) return shapeType_ != kShapeLine;
  return l->x1 != l->x2 || l->y1 != l->y2;
}

uint32_t Annotation::colourAtStep(int32_t step) const {
  if (steps_ <= 0) return colour_;
  int64_t k = std::max(step, 0);
  uint32_t f = k > steps_ ? 0 : uint32_t(((steps_ - k) * 255) / steps_);
  uint32_t a = colour_ >> 24;
  // 0x10102 / 2^24 is just above 1/255, so this divides by 255 and full strength loses nothing:
  // alpha 160 stays 160 at f = 255 and becomes 79 at f = 127. The largest product, 255 * 255 *
  // 0x10102, still fits in 32 bits.
  uint32_t alpha = ((a * f) * 0x10102u) >> 24;
  return alpha << 24 | rgb_;
}

}  // namespace annotation
