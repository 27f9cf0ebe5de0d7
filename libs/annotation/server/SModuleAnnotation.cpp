/*
 * Stands between the extension's viewers and one overlay worker. A viewer's shape is checked for
 * logon state, permission and availability, then goes to the worker under the connection's owner
 * number. If the worker then asks for a wait, the connection's messages are suspended until
 * drained() resumes them, called by the worker or by the timer. Availability travels the other
 * way, from the worker through availabilityChanged() to every viewer. The viewer count decides the
 * worker's life: the first viewer starts it and the last one to leave has it replaced.
 */
#include "libs/annotation/server/SModuleAnnotation.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/SConn.h"
#include "libs/annotation/server/AnnotationParams.h"
#include "libs/annotation/server/IPCAnnotator.h"
#include "libs/score/SModuleMgr.h"

namespace annotation {

namespace {

bool mayAnnotate(rfb::Connection* conn) {
  auto* sconn = dynamic_cast<svr::SConn*>(conn);
  kqauth::SSessionWithPerms* session = sconn ? sconn->getSessionWithPerms() : nullptr;
  return session && session->getPermissions().isGranted('x');
}

bool isAuthenticated(rfb::Connection* conn) {
  auto* sconn = dynamic_cast<svr::SConn*>(conn);
  if (!sconn) return false;
  auto state = sconn->getState();
  return state == rfb::SConnection::kInitialisation || state == rfb::SConnection::kInitExtensions ||
         state == rfb::SConnection::kNormal;
}

}  // namespace

SModuleAnnotation::SModuleAnnotation(score::SModuleMgr* core)
    : score::SModule(core),
      missing_(core->getEventDb(), AnnotationLauncher::kProgram, "annotation",
               "score_feature_annotation") {
  newWorker();
  core->setExtension(&ext_, true);
}

SModuleAnnotation::~SModuleAnnotation() {
  try {
    getCore()->setExtension(&ext_, false);
  } catch (plat::Exception&) {
  }
  // Reset by hand after the extension is withdrawn, as clientRemoved() uses the worker, and before
  // the members go: held_ and drainTimer_ are declared later and would be destroyed first.
  worker_.reset();
}

void SModuleAnnotation::newWorker() {
  worker_ = std::make_unique<IPCAnnotator>(getCore(), &missing_);
  worker_->init();
  worker_->setCallback(this);
}

bool SModuleAnnotation::isActive() {
  return worker_->isAvailable() && clients_ > 0;
}

void SModuleAnnotation::clientAdded(rfb::Connection* conn) {
  ext_.sendU32(conn, kMsgColour, colourAt(colourCounter_++ % 32));
  ext_.sendU32(conn, kMsgWidth, defaultLineWidth());
  ext_.sendU16(conn, kMsgVersion, SAnnotationExtension::kVersion);
  // The count is already 1 when start() runs, so an availabilityChanged(true) from inside it is
  // not masked by clients_ > 0. The first viewer learns the availability from that callback, not
  // here.
  if (clients_++ == 0)
    worker_->start();
  else
    ext_.sendU8(conn, kMsgAvailable, worker_->isAvailable() ? 1 : 0);
  ext_.sendU8(conn, kMsgAllowed, mayAnnotate(conn) ? 1 : 0);
}

void SModuleAnnotation::clientRemoved(rfb::Connection* conn) {
  // drained() must not resume a connection that has gone.
  held_.erase(conn);
  toldHeld_.erase(conn);
  if (clients_ > 0) clients_--;
  if (clients_ == 0) {
    colourCounter_ = 0;
    moduleLog().debug("Clearing all annotations");
    worker_->removeAll(false);
  }
  clearAnnotationsFrom(conn, false);
  availabilityChanged(isActive());
  // The next viewer starts a fresh overlay.
  if (clients_ == 0) newWorker();
}

void SModuleAnnotation::clearAnnotationsFrom(rfb::Connection* owner, bool fade) {
  moduleLog().debug("Clearing annotations from %p", static_cast<void*>(owner));
  worker_->removeAnnotations(ownerOf(owner), fade);
}

void SModuleAnnotation::clearAnnotations(bool fade) {
  clearAnnotationsFrom(nullptr, fade);
}

void SModuleAnnotation::addAnnotationFrom(rfb::Connection* conn, uint32_t shapeType,
                                          const ShapePtr& shape, uint32_t colour,
                                          const Timing& timing) {
  moduleLog().verbose("Attempting to place annotation");
  if (conn && (!isAuthenticated(conn) || !mayAnnotate(conn))) {
    moduleLog().debug("Rejected: no permission");
    return;
  }
  if (!isActive()) {
    moduleLog().debug("Rejected: annotations disallowed");
    return;
  }
  moduleLog().verbose("Annotation request accepted");
  worker_->addAnnotation(ownerOf(conn), shapeType, shape, timing, colour);
  // Asked after the shape is handed over, so the shape that reaches the limit is still passed on,
  // as are the others of its message.
  if (conn && worker_->mustWait(ownerOf(conn))) hold(conn);
}

void SModuleAnnotation::hold(rfb::Connection* conn) {
  // Runs for each further shape of the same message, but suspends once, to match the single resume
  // in drained().
  if (!held_.insert(conn).second) return;
  if (toldHeld_.insert(conn).second)
    moduleLog().info("The annotator is behind: holding viewer %p back", static_cast<void*>(conn));
  conn->suspendMsgs(true);
  if (!drainTimer_.isArmed()) drainTimer_.start(kDrainCheckMs);
}

bool SModuleAnnotation::handleTimeout(plat::Timer*) {
  if (!worker_->isDrained()) return true;
  drained();
  return false;
}

void SModuleAnnotation::drained() {
  drainTimer_.stop();
  std::set<rfb::Connection*> held;
  // Emptied before any viewer resumes, so that a hold() or clientRemoved() during the loop changes
  // held_ and not the set being walked.
  held.swap(held_);
  for (rfb::Connection* conn : held) conn->suspendMsgs(false);
}

void SModuleAnnotation::addAnnotation(uint32_t shapeType, const ShapePtr& shape, uint32_t colour,
                                      const Timing& timing) {
  addAnnotationFrom(nullptr, shapeType, shape, colour, timing);
}

void SModuleAnnotation::setText(const std::optional<std::string>& text) {
  worker_->setText(text);
}

void SModuleAnnotation::availabilityChanged(bool available) {
  active_ = available && clients_ > 0;
  ext_.broadcastAvailable(active_);
}

void SModuleAnnotation::pixelBufferChanged() {
  moduleLog().debug("Pixel buffer size changed");
  worker_->desktopSizeChanged();
  availabilityChanged(isActive());
}

void SModuleAnnotation::desktopUserChanged(score::SModuleMgr*) {
  moduleLog().debug("Desktop user changed");
  if (clients_ < 1) return;
  worker_->start();
  ext_.broadcastAvailable(worker_->isAvailable());
}

void SModuleAnnotation::permissionsChanged(svr::SConn* conn, const kqauth::Permissions& previous) {
  bool now = mayAnnotate(conn);
  if (now == previous.isGranted('x')) return;
  // A connection not yet greeted is told its permission by clientAdded().
  if (ext_.connections().count(conn)) ext_.sendU8(conn, kMsgAllowed, now ? 1 : 0);
}

}  // namespace annotation
