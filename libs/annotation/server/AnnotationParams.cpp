/*
 * Creates the annotation setting, its translated texts and the log sources, each built on the
 * first call of its function and then shared by reference. A constant at the end calls all these
 * functions during static initialisation, the translations first. Code that runs even earlier can
 * still call them, because the first call builds the object.
 */
#include "libs/annotation/server/AnnotationParams.h"

#include "kqcore/base/io/LogSrcViaIpc.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace annotation {

namespace {

// Ascending byte order of the keys.
const loc::CatalogueText kTexts[] = {
    {"annotation_param_enabled", "Verbundenen Benutzern das Annotieren erlauben.",
     "Allow connected users to annotate.",
     "Permitir que los usuarios conectados hagan anotaciones.",
     "Autoriser les utilisateurs connectés à annoter.",
     "Permitir que os usuários conectados façam anotações."},
    {"annotation_permission_desc", "Benutzern das Annotieren erlauben", "Allow users to annotate",
     "Permitir que los usuarios hagan anotaciones", "Autoriser les utilisateurs à annoter",
     "Permitir que os usuários façam anotações"},
};

}  // namespace

void registerTranslations() {
  static unsigned counter = 0;
  // The first call sees 0 and adds the catalogue with its 2 rows; a second sees 1 and does
  // nothing, so repeated calls add no duplicates.
  if (counter++ == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

plat::BoolParameter& enableAnnotationParam() {
  // The description is given as a key of kTexts, not as text, so the two spellings must match.
  static plat::BoolParameter* p =
      new plat::BoolParameter("EnableAnnotation", plat::LocDesc("annotation_param_enabled"), true);
  return *p;
}

// Log sources stay registered for the life of the process: never freed.
plat::LogSrc& moduleLog() {
  static plat::LogSrc* src = new plat::LogSrc("SModuleAnnotation");
  return *src;
}

plat::LogSrc& extensionLog() {
  static plat::LogSrc* src = new plat::LogSrc("SAnnotationExt");
  return *src;
}

plat::LogSrc& ipcAnnotatorLog() {
  static plat::LogSrc* src = new plat::LogSrc("IPCAnnotator");
  return *src;
}

plat::LogSrc& launcherLog() {
  static plat::LogSrc* src = new plat::LogSrc("AnnotationLauncher");
  return *src;
}

io::LogSrcViaIpc& overlayLog() {
  // Carries the same name as the channel that AnnotationLauncher opens; the launcher attaches it
  // to each new channel and detaches it before that channel goes.
  static io::LogSrcViaIpc* src = new io::LogSrcViaIpc("Annotator");
  return *src;
}

namespace {
// Declared at start-up, so that the command line, config files and `Log`
// know them.
[[maybe_unused]] const bool declared =
    (registerTranslations(), enableAnnotationParam(), moduleLog(), extensionLog(),
     ipcAnnotatorLog(), launcherLog(), overlayLog(), true);
}  // namespace

}  // namespace annotation
