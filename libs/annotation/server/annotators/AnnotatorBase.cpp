/*
 * Keeps the annotations shown over the desktop, fades them out by timers and repaints the windows
 * they touch. A new record enters waiting_, moves to fading_ when its fade starts or is forced,
 * and leaves once its steps are used up or it is cleared. all_, groups_ and owned_ index the same
 * records, and owned_ stores list iterators, so records must move between lists by splice or
 * merge, which keep those iterators valid. Changes mark a dirty box per window, and one delayed
 * redraw repaints them. Channel messages and timeouts drive all this, while forEachDrawn joins
 * connected lines into polylines for drawing.
 */
#include "libs/annotation/server/annotators/AnnotatorBase.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/annotation/server/annotators/AnnotatorChannel.h"

namespace annotation {

namespace {

plat::LogSrc annotationsLog("annotations");

// An overdue time gives a delay of 0 rather than a negative one, and a very distant time is cut to
// what an int can hold.
int clampDelay(int64_t ms) {
  return int(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

// Equal times fall back to group and id, which gives records due together a fixed order.
bool byStepTime(const Record& a, const Record& b) {
  if (a->nextStepTime() != b->nextStepTime()) return a->nextStepTime() < b->nextStepTime();
  return ByGroupAndId()(a, b);
}

}  // namespace

AnnotatorBase::AnnotatorBase(io::MsgIpc* channel) : channel_(channel) {
  if (!channel_) return;
  ipc = channel_;
  channel_->addReader(kChannelMsg, this);
  availabilityTimer_.start(kAvailabilityPeriodMs);
}

AnnotatorBase::~AnnotatorBase() {
  redrawTimer_.stop();
  fadeStartTimer_.stop();
  fadeStepTimer_.stop();
  availabilityTimer_.stop();
  // ~Reader takes the registration off the channel.
}

// Forgetting the channel here keeps reportAvailability from writing to a destroyed object.
void AnnotatorBase::ipcDestroyed(io::MsgIpc* m) {
  io::MsgIpc::Reader::ipcDestroyed(m);
  if (channel_ == m) channel_ = nullptr;
}

// Keeps the colour of b and takes only the alpha difference: 0xA0 less 0x40 gives 0x60. The
// difference is taken modulo 256, so a plain result needs the alpha of a to be no larger than that
// of b.
uint32_t AnnotatorBase::subtractAlpha(uint32_t a, uint32_t b) {
  uint32_t alpha = ((b >> 24) - (a >> 24)) & 0xFF;
  return alpha << 24 | (b & 0xFFFFFF);
}

void AnnotatorBase::reportAvailability() {
  bool available = isAvailable();
  if (channel_ && channel_->isConnected()) {
    // A failed write is logged and goes no further, so the callback below still hears the result.
    try {
      rdr::FramedOutStream& os = channel_->writeMsg(kChannelMsg);
      os.writeU8(kChanAvailable);
      os.writeU8(available ? 1 : 0);
      os.endMsg(true);
    } catch (plat::Exception& e) {
      annotationsLog.error("Unable to report availability: %s", e.str());
    }
  }
  if (callback()) callback()->availabilityChanged(available);
}

// dirty_ runs parallel to windows_, one box per index, so the window list must be replaced through
// here.
void AnnotatorBase::setWindows(std::vector<WindowPtr> windows) {
  windows_ = std::move(windows);
  dirty_.assign(windows_.size(), rfb::Rect());
}

// Without clear, existing windows are kept and availability is just reported again. With it, the
// old windows are let go before createWindows runs. A failure leaves no windows, which makes
// addAnnotation ignore new shapes until a later call succeeds.
void AnnotatorBase::recreateWindows(bool clear) {
  if (clear) setWindows({});
  if (!clear && !windows_.empty()) {
    reportAvailability();
    return;
  }
  try {
    setWindows(createWindows());
  } catch (plat::Exception& e) {
    annotationsLog.info("Unable to recreate windows: %s", e.str());
    setWindows({});
  } catch (std::exception& e) {
    annotationsLog.info("Unable to recreate windows: %s", e.what());
    setWindows({});
  } catch (...) {
    annotationsLog.info("Unable to recreate windows: Unknown");
    setWindows({});
  }
  reportAvailability();
}

void AnnotatorBase::addAnnotation(uint64_t owner, uint32_t shapeType, const ShapePtr& shape,
                                  const Timing& timing, uint32_t colour) {
  if (windows_.empty() || !shape.get()) return;
  int64_t now = nowMs();
  int64_t fadeStart = timing.fadeDelayMs < 0 ? -1 : now + timing.fadeDelayMs;
  auto r = std::make_shared<Annotation>(owner, shapeType, shape, colour, timing.fadeDurationMs,
                                        fadeStart);
  // Tested before capOwner, so a line of no length cannot push out an older record.
  if (!r->isDrawable()) return;
  capOwner(owner);
  queue(r, now);
  setWindowsVisible(true);
}

// A viewer that draws without end must not grow the overlay without end:
// its oldest record goes to make room.
void AnnotatorBase::capOwner(uint64_t owner) {
  auto records = owned_.find(owner);
  if (records == owned_.end() || records->second.size() < kMaxRecordsPerOwner) return;
  // The entry is an iterator into waiting_ or fading_. fadingBegun tells which list holds it, and
  // erasing through the wrong list would corrupt both.
  auto at = records->second.begin()->second;
  // Copied because the erase destroys the list element, while the calls after it still need the
  // record.
  Record oldest = *at;
  (oldest->fadingBegun() ? fading_ : waiting_).erase(at);
  markDirty(oldest);
  removeRecord(oldest);
}

void AnnotatorBase::queue(const Record& r, int64_t now) {
  // waiting_ holds the timed records in fade start order, then the untimed
  // ones: a timed record goes behind the last that starts no later, found
  // from the back, where a new record mostly belongs.
  auto at = waiting_.end();
  // With starts 100 and 300 and then an untimed record waiting, a start of 200 steps back over the
  // untimed one and 300 and lands behind 100. An untimed record skips the search and goes last.
  if (r->fadeStart() >= 0)
    while (at != waiting_.begin()) {
      const Record& o = *std::prev(at);
      if (o->fadeStart() >= 0 && o->fadeStart() <= r->fadeStart()) break;
      --at;
    }
  // Taken before the insert, which changes begin(). Unless the new record is first, the timer
  // already runs for an earlier one.
  bool first = at == waiting_.begin();
  owned_[r->owner()][r->id()] = waiting_.insert(at, r);
  if (first && r->fadeStart() >= 0) fadeStartTimer_.start(clampDelay(r->fadeStart() - now));
  joinGroup(r);
  // all_ is sorted by group and id, so joinGroup has to settle the group first; changing it once
  // the record is in the set would break the order and make erase miss it.
  all_.insert(r);
  markDirty(r);
  queueRedraw();
}

// Extends a group when the line starts exactly where the group's last line ends, with the same
// owner, colour and width. A line from 0,0 to 5,5 is continued by one starting at 5,5. Anything
// else opens a group under its own id.
void AnnotatorBase::joinGroup(const Record& r) {
  if (const LineData* l = r->line()) {
    for (auto& [id, members] : groups_) {
      const Record& head = *members.begin();
      const Record& last = *members.rbegin();
      const LineData* prev = last->line();
      if (head->owner() == r->owner() && head->colour() == r->colour() && prev &&
          prev->x2 == l->x1 && prev->y2 == l->y1 && prev->width == l->width) {
        r->setGroup(id);
        members.insert(r);
        return;
      }
    }
  }
  groups_[r->group()].insert(r);
}

void AnnotatorBase::markDirty(const Record& r) {
  rfb::Rect box = r->shape()->boundingRect();
  bool found = false;
  for (size_t i = 0; i < windows_.size(); i++) {
    if (!windows_[i]->area.overlaps(box)) continue;
    found = true;
    // A box that spans several windows is added to each of them, uncut; redraw clips it to the
    // window's area.
    dirty_[i] = dirty_[i].unionBoundary(box);
  }
  if (!found) annotationsLog.error("Failed to associate an annotation with a window");
}

// Takes the record out of the three indexes; the caller takes it off waiting_ or fading_. Empty
// groups must go, because joinGroup reads the first and last member of each without checking.
void AnnotatorBase::removeRecord(const Record& r) {
  all_.erase(r);
  auto g = groups_.find(r->group());
  if (g != groups_.end()) {
    g->second.erase(r);
    if (g->second.empty()) groups_.erase(g);
  }
  auto records = owned_.find(r->owner());
  if (records != owned_.end() && records->second.erase(r->id()) && records->second.empty())
    owned_.erase(records);
}

void AnnotatorBase::queueRedraw() {
  annotationsLog.verbose("Redraw queued");
  // An armed timer is not restarted, so a steady stream of changes shares one redraw and cannot
  // keep postponing it.
  if (!redrawTimer_.isArmed()) redrawTimer_.start(kRedrawDelayMs);
}

void AnnotatorBase::setWindowsVisible(bool on) {
  for (const WindowPtr& w : windows_) {
    if (w->visible == on) continue;
    w->setVisible(on);
    w->visible = on;
  }
}

// The records and their fade timers carry on; just the windows and their pending boxes go.
void AnnotatorBase::dropWindows() {
  redrawTimer_.stop();
  setWindows({});
}

void AnnotatorBase::forEachWindow(const void* event) {
  for (const WindowPtr& w : windows_) w->handle(event);
}

void AnnotatorBase::armFadeStart(int64_t now) {
  // Untimed records sit behind the timed ones, so an untimed front means that no fade is left to
  // schedule.
  if (waiting_.empty() || waiting_.front()->fadeStart() < 0) return;
  fadeStartTimer_.start(clampDelay(waiting_.front()->fadeStart() - now));
}

void AnnotatorBase::fadeStartDue() {
  int64_t now = nowMs();
  std::list<Record> batch;
  while (!waiting_.empty()) {
    int64_t start = waiting_.front()->fadeStart();
    // A fade start of 0 is a real time (the clock's first reading), not unset.
    if (start < 0 || start > now) break;
    batch.splice(batch.end(), waiting_, waiting_.begin());
  }
  startFadingBatch(std::move(batch), now);
  armFadeStart(now);
  queueRedraw();
}

void AnnotatorBase::startFadingBatch(std::list<Record> batch, int64_t now) {
  // A batch taken off the front of a list is mostly in order already.
  if (!std::is_sorted(batch.begin(), batch.end(), byStepTime)) batch.sort(byStepTime);
  // Each record goes behind those due no later than it, in the order above:
  // a stable sort (when the steps left it out of order) and a merge (which
  // keeps the list's own records first on a tie) do in one pass what
  // inserting them one by one would.
  bool inOrder = true;
  int64_t last = INT64_MIN;
  for (const Record& r : batch) {
    Annotation& a = *r;
    // Sets the start for records still at step 0 and leaves a running fade alone, so new and
    // already fading records can share a batch. The advance then takes a step at once: a 3000 ms
    // fade of 100 steps begun at 1000 is at step 1 and next due at 1030.
    a.startFading(now);
    a.advance(now);
    int64_t next = a.nextStepTime();
    inOrder = inOrder && last <= next;
    last = next;
    rfb::Rect box = a.shape()->boundingRect();
    // Marks as markDirty does but without its error, which would otherwise be logged at each step
    // of a record that lies outside the windows.
    for (size_t i = 0; i < windows_.size(); i++)
      if (windows_[i]->area.overlaps(box)) dirty_[i] = dirty_[i].unionBoundary(box);
  }
  auto byNextStep = [](const Record& a, const Record& b) {
    return a->nextStepTime() < b->nextStepTime();
  };
  if (!inOrder) batch.sort(byNextStep);
  fading_.merge(batch, byNextStep);
  if (!fadeStepTimer_.isArmed()) armFadeStep(now);
}

void AnnotatorBase::armFadeStep(int64_t now) {
  if (fading_.empty()) return;
  int64_t next = fading_.front()->nextStepTime();
  // fading_ is sorted by next step time, so a front that is never due means the same for all
  // behind it.
  if (next == Annotation::kNever) return;
  fadeStepTimer_.start(clampDelay(std::max<int64_t>(next - now, kMinStepDelayMs)));
}

void AnnotatorBase::fadeStepDue() {
  int64_t now = nowMs();
  auto it = fading_.begin();
  while (it != fading_.end()) {
    const Annotation& a = **it;
    // Finished records are removed when the walk reaches them, even if their next step time is
    // still ahead; the walk stops at the first unfinished record that is not yet due.
    if (a.step() >= a.steps()) {
      Record r = *it;
      it = fading_.erase(it);
      markDirty(r);
      removeRecord(r);
      continue;
    }
    if (a.nextStepTime() > now) break;
    ++it;
  }
  // What is due: all that lies before the first record still waiting.
  std::list<Record> batch;
  batch.splice(batch.end(), fading_, fading_.begin(), it);
  if (all_.empty()) setWindowsVisible(false);
  startFadingBatch(std::move(batch), now);
  // Records left behind a finished one still need their turn.
  if (!fadeStepTimer_.isArmed()) armFadeStep(now);
  queueRedraw();
}

void AnnotatorBase::redraw() {
  if (isAvailable()) {
    annotationsLog.verbose("redrawing all dirty annotations");
    for (size_t i = 0; i < windows_.size(); i++) {
      // Held: a redraw might change the windows.
      WindowPtr window = windows_[i];
      rfb::Rect clipped = dirty_[i].intersect(window->area);
      // Emptied before the window is drawn, so what gets marked during the drawing is kept for the
      // next redraw.
      dirty_[i] = rfb::Rect();
      if (!clipped.isEmpty()) redrawWindow(window, clipped);
    }
    return;
  }
  annotationsLog.info("Not redrawing annotations - not able to annotate");
  dirty_.assign(windows_.size(), rfb::Rect());
}

std::list<Record> AnnotatorBase::takeFrom(std::list<Record>& list, bool all, uint64_t owner) {
  std::list<Record> taken;
  for (auto it = list.begin(); it != list.end();) {
    if (all || (*it)->owner() == owner) {
      markDirty(*it);
      // The iterator moves on before the splice; afterwards the old one belongs to taken and would
      // lead the loop into the wrong list.
      taken.splice(taken.end(), list, it++);
    } else {
      ++it;
    }
  }
  return taken;
}

// With fade, waiting records start fading now and those already fading run on undisturbed. Without
// it, the matching records of both lists are removed at once.
void AnnotatorBase::clear(bool all, uint64_t owner, bool fade) {
  int64_t now = nowMs();
  std::list<Record> waiting = takeFrom(waiting_, all, owner);
  if (fade) {
    startFadingBatch(std::move(waiting), now);
  } else {
    for (const Record& r : waiting) removeRecord(r);
    for (const Record& r : takeFrom(fading_, all, owner)) removeRecord(r);
  }
  armFadeStart(now);
  queueRedraw();
}

void AnnotatorBase::removeAnnotations(uint64_t owner, bool fade) {
  clear(false, owner, fade);
}

void AnnotatorBase::removeAll(bool fade) {
  clear(true, 0, fade);
}

// Drops every record without fading. owned_ is emptied before the lists, so it never holds
// iterators to destroyed elements.
void AnnotatorBase::desktopSizeChanged() {
  all_.clear();
  groups_.clear();
  owned_.clear();
  waiting_.clear();
  fading_.clear();
  fadeStepTimer_.stop();
  fadeStartTimer_.stop();
  redrawTimer_.stop();
  recreateWindows(true);
}

void AnnotatorBase::setText(const std::optional<std::string>& text) {
  std::string t = text.value_or("");
  if (t != text_) text_ = t;
}

bool AnnotatorBase::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  uint8_t type = in.readU8();
  switch (type) {
    case kChanRemove: {
      // The high word comes first, so words 1 and 2 give 0x100000002. Two statements fix the order
      // of the reads, which the operands of a single expression would not.
      uint64_t owner = uint64_t(in.readU32()) << 32;
      owner |= in.readU32();
      removeAnnotations(owner, in.readU8() != 0);
      break;
    }
    case kChanRemoveAll:
      removeAll(in.readU8() != 0);
      break;
    case kChanDesktopSize:
      desktopSizeChanged();
      break;
    case kChanAdd: {
      uint64_t owner = uint64_t(in.readU32()) << 32;
      owner |= in.readU32();
      uint32_t colour = in.readU32();
      Timing timing;
      timing.fadeDelayMs = in.readS32();
      timing.fadeDurationMs = in.readS32();
      uint8_t shapeType = in.readU8();
      ShapePtr shape = createShape(shapeType);
      // Other types have no body layout here, so the message is dropped before anything is read
      // into a shape.
      if (!shape.get()) break;
      shape->read(in);
      addAnnotation(owner, shapeType, shape, timing, colour);
      break;
    }
    case kChanText:
      setText(std::string(in.readString(kMaxTextLength, true).c_str()));
      break;
    case kChanNoText:
      setText(std::nullopt);
      break;
    default:
      break;
  }
  in.setCheckpoint();
  return true;
}

bool AnnotatorBase::handleTimeout(plat::Timer* timer) {
  if (timer == &fadeStartTimer_) {
    fadeStartDue();
  } else if (timer == &fadeStepTimer_) {
    fadeStepDue();
  } else if (timer == &redrawTimer_) {
    redraw();
  } else if (timer == &availabilityTimer_) {
    reportAvailability();
    // Only this timer returns true. The others are started again by the code that finds more work
    // for them.
    return true;
  }
  return false;
}

Record AnnotatorBase::drawingRecord(uint64_t owner, uint32_t colour, uint32_t id, int32_t width,
                                    size_t reusable, size_t& next) {
  if (next < reusable) {
    // next counts the pooled records handed out during this redraw. New ones are appended behind
    // the reusable part, so they are not handed out twice. The cast below holds because just line
    // sequences enter the pool.
    const Record& r = drawPool_[next++];
    r->redrawAs(owner, colour, id);
    static_cast<LineSequenceData*>(r->shape().get())->reset(width);
    return r;
  }
  auto r = std::make_shared<Annotation>(owner, kShapeLineSequence,
                                        ShapePtr(new LineSequenceData(width)), colour, id);
  drawPool_.push_back(r);
  return r;
}

std::vector<Record> AnnotatorBase::getAnnotations(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  std::vector<Record> out;
  if (all_.empty()) {
    drawPool_.clear();
    return out;
  }
  // A fade redraws every record each step: the polylines of the last
  // redraw that nobody holds any more are made over, not allocated again.
  // Those still held elsewhere leave the pool.
  size_t reusable = 0;
  // Moves the free records to the front: held, free, free becomes free, free, held, and the resize
  // keeps two. The shape's own count matters as well, since somebody may hold the shape without
  // its record.
  for (Record& r : drawPool_)
    if (r.use_count() == 1 && r->shape().useCount() == 1) std::swap(drawPool_[reusable++], r);
  drawPool_.resize(reusable);
  // A group yields no more polylines than it has lines, so the result never outgrows this.
  out.reserve(all_.size());
  struct Collect : DrawnSink {
    Collect(AnnotatorBase& o, std::vector<Record>& v, size_t r) : self(o), out(v), reusable(r) {}
    void record(const Record& r) override { out.push_back(r); }
    void polyline(const Record& head, uint32_t index, const std::vector<rfb::Point>& points,
                  int32_t width, uint32_t colour) override {
      // The id is the polyline's index within its group, and the colour is already faded.
      // drawingRecord sets the group to that id, so the head's group has to be put back
      // afterwards.
      Record s = self.drawingRecord(head->owner(), colour, index, width, reusable, next);
      auto* seq = static_cast<LineSequenceData*>(s->shape().get());
      for (const rfb::Point& p : points) seq->addPoint(p);
      s->setSequenceFlag(1);
      s->setGroup(head->group());
      out.push_back(std::move(s));
    }
    AnnotatorBase& self;
    std::vector<Record>& out;
    size_t reusable;
    size_t next = 0;
  } collect(*this, out, reusable);
  forEachDrawn(rfb::Rect(x1, y1, x2, y2), collect);
  return out;
}

void AnnotatorBase::forEachDrawn(const rfb::Rect& rect, DrawnSink& sink) {
  // all_ holds the records of a group together and in the group's order, so
  // each group is one run of it: drawn whole when any of its records meets
  // the rectangle.
  for (auto it = all_.begin(); it != all_.end();) {
    uint32_t group = (*it)->group();
    bool meets = false;
    auto end = it;
    for (; end != all_.end() && (*end)->group() == group; ++end)
      meets = meets || (*end)->shape()->boundingRect().overlaps(rect);
    auto members = it;
    it = end;
    if (!meets) continue;
    const Record& head = *members;
    // The first record speaks for the whole group, as joinGroup adds lines to groups of lines and
    // gives any other shape its own.
    if (!head->line()) {
      for (; members != end; ++members)
        if ((*members)->isDrawable()) sink.record(*members);
      continue;
    }
    // A polyline continues while its lines are at the same or a later
    // fading step; a younger line starts a new one that the older reaches.
    // Each is handed over once it can grow no more.
    std::vector<rfb::Point>& points = polyline_;
    points.clear();
    uint32_t index = 0;
    int32_t width = 0;
    uint32_t colour = 0;
    // One above the step count, so a head that has not gone past its last step opens the first
    // polyline.
    int64_t limit = int64_t(head->steps()) + 1;
    for (; members != end; ++members) {
      const Record& m = *members;
      const LineData* l = m->line();
      if (!l) continue;
      // The line's start equals the previous end, so one more point is enough. Steps 5, 5, 2 over
      // A-B, B-C, C-D give A-B-C-D in the colour of step 5, then C-D in the colour of step 2.
      if (!points.empty()) points.emplace_back(l->x2, l->y2);
      if (m->step() < limit) {
        if (!points.empty()) sink.polyline(head, index++, points, width, colour);
        points.clear();
        points.emplace_back(l->x1, l->y1);
        points.emplace_back(l->x2, l->y2);
        width = l->width;
        colour = m->colourAtStep(m->step());
        limit = m->step();
      }
    }
    // The last polyline has no younger line after it to hand it over. The sink has to copy the
    // points, because the next group reuses the buffer.
    if (!points.empty()) sink.polyline(head, index, points, width, colour);
  }
}

}  // namespace annotation
