// The overlay's drawing logic, without windows or pixels: it keeps the
// annotation records, fades them on timers, joins connected lines of one
// owner and colour into polylines, collects what each window must redraw and
// redraws in batches, and reports availability (some window exists) to the
// server. A drawing back end derives from it, makes the windows and draws
// one rectangle of one window at a time, asking getAnnotations (or, without
// making records, forEachDrawn) what to draw.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rfb/Rect.h"
#include "libs/annotation/server/annotators/Annotation.h"
#include "libs/annotation/server/annotators/AnnotatorWorker.h"

namespace annotation {

using Record = std::shared_ptr<Annotation>;

struct ByGroupAndId {
  bool operator()(const Record& a, const Record& b) const {
    if (a->group() != b->group()) return a->group() < b->group();
    return a->id() < b->id();
  }
};
using RecordSet = std::set<Record, ByGroupAndId>;

class AnnotationProvider {
 public:
  virtual ~AnnotationProvider() = default;
  // What to draw in the rectangle, in (group, id) order.
  virtual std::vector<Record> getAnnotations(int32_t x1, int32_t y1, int32_t x2, int32_t y2) = 0;
  virtual std::vector<Record> getAnnotations(const rfb::Rect& r) {
    return getAnnotations(r.tl.x, r.tl.y, r.br.x, r.br.y);
  }
};

// One window of a back end, covering `area` of the desktop.
class AnnotationWindow {
 public:
  explicit AnnotationWindow(const rfb::Rect& area_) : area(area_) {}
  virtual ~AnnotationWindow() = default;
  // A back end's own event for its windows (see forEachWindow).
  virtual void handle(const void* /*event*/) {}
  virtual void setVisible(bool on) = 0;

  bool visible = false;
  rfb::Rect area;
};

using WindowPtr = std::shared_ptr<AnnotationWindow>;

// What getAnnotations would give, handed over piece by piece: a back end
// that draws each piece at once needs no records made for it.
class DrawnSink {
 public:
  virtual ~DrawnSink() = default;
  // A stored record of a group that is not of lines, as it is.
  virtual void record(const Record& r) = 0;
  // The polyline `index` of a group of lines whose first record is `head`.
  virtual void polyline(const Record& head, uint32_t index, const std::vector<rfb::Point>& points,
                        int32_t width, uint32_t colour) = 0;
};

class AnnotatorBase : public AnnotationProvider,
                      public AnnotatorWorker,
                      public plat::Timer::Callback,
                      public io::MsgIpc::Reader {
 public:
  static constexpr int kRedrawDelayMs = 30;
  static constexpr int kMinStepDelayMs = 33;
  static constexpr int kAvailabilityPeriodMs = 1000;
  // Records one owner may hold; beyond it the owner's oldest goes.
  static constexpr size_t kMaxRecordsPerOwner = 2048;

  using Clock = plat::Time (*)();

  // With a channel: reads its "annotation" messages and reports availability
  // on it every second. Null: local use.
  explicit AnnotatorBase(io::MsgIpc* channel);
  ~AnnotatorBase() override;

  std::vector<Record> getAnnotations(int32_t x1, int32_t y1, int32_t x2, int32_t y2) override;
  using AnnotationProvider::getAnnotations;
  // The same pieces in the same order, to `sink`.
  void forEachDrawn(const rfb::Rect& rect, DrawnSink& sink);

  void init() override { recreateWindows(false); }
  virtual void recreateWindows(bool clear);
  void addAnnotation(uint64_t owner, uint32_t shapeType, const ShapePtr& shape,
                     const Timing& timing, uint32_t colour) override;
  void removeAnnotations(uint64_t owner, bool fade) override;
  void removeAll(bool fade) override;
  void desktopSizeChanged() override;
  bool isAvailable() override { return !windows_.empty(); }
  void start() override {}
  void setText(const std::optional<std::string>& text) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  bool handleTimeout(plat::Timer* timer) override;
  void ipcDestroyed(io::MsgIpc* m) override;

  // The clock of "now" (a test puts in the timer manager's).
  void setClock(Clock clock) noexcept { clock_ = clock; }
  int64_t nowMs() const { return clock_() / plat::kTimeUnitsPerMs; }

  const std::string& text() const noexcept { return text_; }
  bool hasText() const noexcept { return !text_.empty(); }
  size_t recordCount() const noexcept { return all_.size(); }
  const std::vector<WindowPtr>& windows() const noexcept { return windows_; }

  // b with its alpha reduced by a's, modulo 256.
  static uint32_t subtractAlpha(uint32_t a, uint32_t b);

 protected:
  virtual void redrawWindow(const WindowPtr& window, const rfb::Rect& rect) = 0;
  // Throws when the windows cannot be made.
  virtual std::vector<WindowPtr> createWindows() = 0;

  void setWindowsVisible(bool on);
  void queueRedraw();
  // Forgets the windows (and what was to be redrawn in them): a back end
  // frees them before its display goes.
  void dropWindows();
  void forEachWindow(const void* event);

 private:
  void reportAvailability();
  void queue(const Record& r, int64_t now);
  void joinGroup(const Record& r);
  void markDirty(const Record& r);
  void setWindows(std::vector<WindowPtr> windows);
  void removeRecord(const Record& r);
  void capOwner(uint64_t owner);
  void startFadingBatch(std::list<Record> batch, int64_t now);
  void armFadeStep(int64_t now);
  void armFadeStart(int64_t now);
  void fadeStartDue();
  void fadeStepDue();
  void redraw();
  // Takes the owner's records (every record when all) out of a list.
  std::list<Record> takeFrom(std::list<Record>& list, bool all, uint64_t owner);
  void clear(bool all, uint64_t owner, bool fade);
  // A polyline record for getAnnotations: drawPool_[next] while next is
  // below `reusable`, else a new one that joins the pool.
  Record drawingRecord(uint64_t owner, uint32_t colour, uint32_t id, int32_t width, size_t reusable,
                       size_t& next);

  io::MsgIpc* channel_;
  std::vector<WindowPtr> windows_;
  plat::Timer redrawTimer_{this};
  std::list<Record> waiting_;
  plat::Timer fadeStartTimer_{this};
  std::list<Record> fading_;
  plat::Timer fadeStepTimer_{this};
  RecordSet all_;
  std::map<uint32_t, RecordSet> groups_;
  // What each window must redraw, in window order (redraws go in that
  // order); always as long as windows_.
  std::vector<rfb::Rect> dirty_;
  // Each owner's records by id (oldest first), with where each lies in
  // waiting_ (or, once its fade has begun, fading_): list positions hold
  // through splices, merges and sorts, so the cap takes an owner's oldest
  // out without a search.
  std::map<uint64_t, std::map<uint32_t, std::list<Record>::iterator>> owned_;
  std::string text_;
  plat::Timer availabilityTimer_{this};
  std::vector<Record> drawPool_;
  // The points of the polyline forEachDrawn is making.
  std::vector<rfb::Point> polyline_;
  Clock clock_ = &plat::getMonoTime;
};

}  // namespace annotation
