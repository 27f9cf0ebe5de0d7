#include "kqcore/base/rfb/UpdateTracker.h"

namespace rfb {

namespace {

constexpr size_t kMaxChangedBoxes = 16384;

int64_t boundingArea(const Region& r) {
  return r.isEmpty() ? 0 : r.getBoundingRect().area();
}

Point negate(const Point& p) {
  return Point(-p.x, -p.y);
}

}  // namespace

void UpdateInfo::clip(const Region& k) {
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
  for (int64_t i = 0; i < region.numRects(); i++) changedBoxes_.emplace_back(b[i]);
  // Bounds the memory of a tracker that is never read.
  if (changedBoxes_.size() >= kMaxChangedBoxes) settleChanged();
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
