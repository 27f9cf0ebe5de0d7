// What the extension "Annotation" asks of its module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/annotation/server/annotators/AnnotatorWorker.h"

namespace rfb {
class Connection;
}

namespace annotation {

class AnnotationInterface {
 public:
  virtual ~AnnotationInterface() = default;
};

class SAnnotationInterface : public AnnotationInterface {
 public:
  static constexpr uint32_t kDefaultLineWidth = 10;
  // Equals the first viewer colour, colourAt(0): 0xA0000000 | 0x48D1CC.
  static constexpr uint32_t kDefaultColour = 0xA048D1CC;

  // Owner-less forms.
  virtual void clearAnnotations(bool fade) = 0;
  virtual void addAnnotation(uint32_t shapeType, const ShapePtr& shape, uint32_t colour,
                             const Timing& timing) = 0;
  virtual uint32_t defaultLineWidth() { return kDefaultLineWidth; }
  virtual uint32_t defaultColour() { return kDefaultColour; }
  virtual bool isActive() = 0;
  virtual void clearAnnotationsFrom(rfb::Connection* owner, bool fade) = 0;
  virtual void addAnnotationFrom(rfb::Connection* conn, uint32_t shapeType, const ShapePtr& shape,
                                 uint32_t colour, const Timing& timing) = 0;
  virtual void setText(const std::optional<std::string>& text) = 0;
  virtual void clientAdded(rfb::Connection* conn) = 0;
  // Called while the extension still has conn in its set, so an availability broadcast made from
  // here is addressed to the leaving connection too.
  virtual void clientRemoved(rfb::Connection* conn) = 0;
};

// The owner identity of a connection on the overlay channel.
inline uint64_t ownerOf(const rfb::Connection* conn) {
  // A null connection gives 0, the owner under which the owner-less forms draw and clear. The
  // number is just the address, so a later connection may get the same one: an owner's shapes must
  // be removed when its connection goes.
  return uint64_t(reinterpret_cast<uintptr_t>(conn));
}

}  // namespace annotation
