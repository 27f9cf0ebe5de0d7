#include "kqcore/base/rfb/UpdateTracker.h"

#include <algorithm>

namespace rfb {

namespace {

constexpr size_t kMaxChangedBoxes = 16384;
// Collected boxes are united with changed_ once they outnumber it twice (and
// at least this many): each batch then costs about what it adds, however
// many reports come in before the next update.
constexpr size_t kMinChangedBatch = 256;
// Recent boxes a new one may merge into: damage comes as runs of glyph cells
// and repeated areas, interleaved from a few sources.
constexpr size_t kMergeWindow = 8;

// Makes `into` the union of the two and returns true when that union is one
// rectangle found cheaply: one contains the other, or they share a band and
// overlap or touch along it.
bool mergeInto(Rect& into, const Rect& r) {
  if (into.tl.y == r.tl.y && into.br.y == r.br.y && r.tl.x <= into.br.x && into.tl.x <= r.br.x) {
    into.tl.x = std::min(into.tl.x, r.tl.x);
    into.br.x = std::max(into.br.x, r.br.x);
    return true;
  }
  if (into.tl.x <= r.tl.x && into.tl.y <= r.tl.y && r.br.x <= into.br.x && r.br.y <= into.br.y)
    return true;
  return false;
}

int64_t boundingArea(const Region& r) {
  return r.isEmpty() ? 0 : r.getBoundingRect().area();
}

Point negate(const Point& p) {
  return Point(-p.x, -p.y);
}

}  // namespace

void UpdateInfo::copiesToChanged() {
  changed.unionWith(copied);
  copied.clear();
  copyDelta = Point();
}

void UpdateInfo::clip(const Region& k) {
  constexpr int kMaxDelta = 65535;
  if (copyDelta.x < -kMaxDelta || copyDelta.x > kMaxDelta || copyDelta.y < -kMaxDelta ||
      copyDelta.y > kMaxDelta)
    copiesToChanged();
  copied.intersectWith(k);
  if (!copied.isEmpty()) {
    Region whole = copied;
    copied.translate(negate(copyDelta)).intersectWith(k).translate(copyDelta);
    whole.subtract(copied);
    changed.unionWith(whole);
  }
  if (copied.isEmpty()) copyDelta = Point();
  changed.intersectWith(k);
}

void SimpleUpdateTracker::addChanged(const Region& region) {
  if (region.isEmpty()) return;
  flushPendingCopy();
  const RgnRect* b = region.boxes();
  for (int64_t i = 0; i < region.numRects(); i++) {
    const Rect r(b[i]);
    size_t n = changedBoxes_.size(), k = n;
    while (k > 0 && n - k < kMergeWindow && !mergeInto(changedBoxes_[k - 1], r)) k--;
    if (k == 0 || n - k >= kMergeWindow) changedBoxes_.push_back(r);
  }
  // Also bounds the memory of a tracker that is never read.
  size_t batch = std::max(kMinChangedBatch, 2 * size_t(changed_.numRects()));
  if (changedBoxes_.size() >= std::min(batch, kMaxChangedBoxes)) settleChanged();
}

void SimpleUpdateTracker::settleChanged() const {
  if (changedBoxes_.empty()) return;
  changed_.addRects(int(changedBoxes_.size()), changedBoxes_.data());
  changedBoxes_.clear();
}

void SimpleUpdateTracker::addCopied(const Region& region, const Point& delta) {
  if (region.isEmpty()) return;
  if (!pending_.isEmpty() && pendingDelta_ == delta) {
    // A copy that reads nothing the pending one wrote joins it.
    tmp_ = region;
    tmp_.translate(negate(delta)).intersectWith(pending_);
    if (tmp_.isEmpty()) {
      pending_.unionWith(region);
      return;
    }
  }
  flushPendingCopy();
  pending_ = region;
  pendingDelta_ = delta;
}

void SimpleUpdateTracker::carryChanged(const Region& source, const Point& delta) {
  settleChanged();
  tmp2_.setIntersect(source, changed_);
  if (tmp2_.isEmpty()) return;
  tmp2_.translate(delta);
  changed_.unionWith(tmp2_);
}

void SimpleUpdateTracker::flushPendingCopy() {
  if (pending_.isEmpty()) return;
  settleChanged();
  const Point p = pendingDelta_;
  // tmp_ = S, the area the pending copy reads; tmp2_ = O = S & copied.
  tmp_ = pending_;
  tmp_.translate(negate(p));
  Region overlap;
  overlap.setIntersect(tmp_, copied_);
  if (!overlap.isEmpty()) {
    // The new copy reads what the accepted one wrote: the two compose.
    carryChanged(overlap, p);
    overlap.translate(p);
    tmp_.setUnion(pending_, copied_);
    tmp_.subtract(overlap);
    changed_.unionWith(tmp_);
    copied_.swap(overlap);
    copyDelta_ = p.translate(copyDelta_);
  } else if (boundingArea(copied_) <= boundingArea(pending_)) {
    carryChanged(tmp_, p);
    changed_.unionWith(copied_);
    copied_.swap(pending_);
    copyDelta_ = p;
  } else {
    changed_.unionWith(pending_);
  }
  pending_.clear();
  pendingDelta_ = Point();
}

void SimpleUpdateTracker::getUpdateInfo(UpdateInfo& out, const Region& clip) {
  flushPendingCopy();
  settleChanged();
  out.copied = copied_;
  out.copyDelta = copyDelta_;
  out.changed = changed_;
  changed_.unionWith(copied_);
  changed_.subtract(clip);
  copied_.clear();
  copyDelta_ = Point();
  out.clip(clip);
}

}  // namespace rfb
