// The back end that keeps and draws the annotations: over the channel to
// the overlay program in the server, the drawing logic in the overlay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/annotation/server/annotators/Annotation.h"

namespace annotation {

// As a viewer sends them; a negative delay waits for a clear.
struct Timing {
  int32_t fadeDelayMs = 0;
  int32_t fadeDurationMs = 0;
};

class AnnotatorWorker {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void availabilityChanged(bool available) = 0;
    // isDrained() has become true.
    virtual void drained() {}
  };

  virtual ~AnnotatorWorker() = default;
  virtual void init() = 0;
  virtual void addAnnotation(uint64_t owner, uint32_t shapeType, const ShapePtr& shape,
                             const Timing& timing, uint32_t colour) = 0;
  virtual void removeAnnotations(uint64_t owner, bool fade) = 0;
  virtual void removeAll(bool fade) = 0;
  virtual void desktopSizeChanged() = 0;
  virtual bool isAvailable() = 0;
  virtual void start() = 0;
  virtual void setText(const std::optional<std::string>& text) = 0;
  // Flow control: the owner should send no more shapes until isDrained().
  virtual bool mustWait(uint64_t /*owner*/) { return false; }
  virtual bool isDrained() { return true; }

  void setCallback(Callback* callback) noexcept { callback_ = callback; }
  Callback* callback() const noexcept { return callback_; }

 private:
  Callback* callback_ = nullptr;
};

}  // namespace annotation
