/*
 * Holds the session-recording settings as lazily created parameter objects, together with the
 * translated texts that describe them. Each accessor builds its parameter on the first call and
 * returns that same object from then on, so callers in other source files need not care which file
 * is initialised first. The accessors with a localised description register the text catalogue
 * before they name a key from it. A constant at the end of the file calls all the accessors during
 * static initialisation, which makes the parameters exist without any explicit set-up call. The
 * HTML helper shares no state with the rest.
 */
#include "libs/screenrecorder/ScreenRecorderParams.h"

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace screenrecorder {

namespace {

// Ascending byte order of the keys. The texts this server shows itself carry
// every language; the user interface's and viewers' texts are in English,
// which every language falls back to.
const loc::CatalogueText kTexts[] = {
    {"screenrecorder_notify_always", "Diese Sitzung wird aufgezeichnet.",
     "This session is being recorded.", "Esta sesión se está grabando.",
     "Cette session est en cours d'enregistrement.", "Esta sessão está sendo gravada."},
    {"screenrecorder_notify_always_param",
     "Eine dauerhafte Benachrichtigung anzeigen, solange ein verbundener Benutzer die Sitzung "
     "aufzeichnet. Ist dies aktiviert, wird RecordNotifyDuration nicht verwendet.",
     "Display a continuous notification while the session is being recorded by a connected "
     "user. If this is True then the RecordNotifyDuration parameter is not used.",
     "Mostrar una notificación continua mientras un usuario conectado graba la sesión. Si es "
     "verdadero, no se usa el parámetro RecordNotifyDuration.",
     "Afficher une notification permanente pendant qu'un utilisateur connecté enregistre la "
     "session. Si activé, le paramètre RecordNotifyDuration n'est pas utilisé.",
     "Exibir uma notificação contínua enquanto a sessão é gravada por um usuário conectado. Se "
     "verdadeiro, o parâmetro RecordNotifyDuration não é usado."},
    {"screenrecorder_notify_duration_param",
     "Die Anzeigedauer von Aufzeichnungsbenachrichtigungen in Sekunden, oder 0, um sie "
     "abzuschalten.",
     "The number of seconds to display session recording notification messages for, or 0 to "
     "disable notifications.",
     "Los segundos durante los que se muestran los avisos de grabación de la sesión, o 0 para "
     "desactivarlos.",
     "La durée d'affichage, en secondes, des notifications d'enregistrement de session, ou 0 "
     "pour les désactiver.",
     "O número de segundos para exibir as notificações de gravação da sessão, ou 0 para "
     "desativá-las."},
    {"screenrecorder_notify_started", "Benutzer \"%S\" hat begonnen, diese Sitzung aufzuzeichnen.",
     "User \"%S\" has started recording this session.",
     "El usuario \"%S\" ha empezado a grabar esta sesión.",
     "L'utilisateur \"%S\" a commencé à enregistrer cette session.",
     "O usuário \"%S\" começou a gravar esta sessão."},
    {"screenrecorder_notify_stopped",
     "Benutzer \"%S\" hat die Aufzeichnung dieser Sitzung beendet.",
     "User \"%S\" has stopped recording this session.",
     "El usuario \"%S\" ha dejado de grabar esta sesión.",
     "L'utilisateur \"%S\" a arrêté d'enregistrer cette session.",
     "O usuário \"%S\" parou de gravar esta sessão."},
    {"screenrecorder_param_enable", "Verbundenen Benutzern erlauben, Sitzungen aufzuzeichnen.",
     "Allow connected users to record sessions.",
     "Permitir que los usuarios conectados graben las sesiones.",
     "Autoriser les utilisateurs connectés à enregistrer les sessions.",
     "Permitir que usuários conectados gravem sessões."},
    {"screenrecorder_param_record_all_sessions", nullptr,
     "Upon connection, all sessions will be recorded to a webm format video file, if supported.",
     nullptr, nullptr, nullptr},
    {"screenrecorder_param_server_query",
     "Für jeden verbundenen Benutzer, der die Aufzeichnung anfordert, eine Abfrage anzeigen, "
     "damit sie erlaubt oder abgelehnt werden kann.",
     "Show a prompt identifying each connected user who requests session recording, enabling "
     "recording to be accepted or rejected.",
     "Mostrar un aviso que identifique a cada usuario conectado que pida grabar la sesión, "
     "para aceptar o rechazar la grabación.",
     "Afficher une invite identifiant chaque utilisateur connecté qui demande l'enregistrement "
     "de la session, pour l'accepter ou le refuser.",
     "Mostrar um aviso identificando cada usuário conectado que solicita a gravação da sessão, "
     "permitindo aceitar ou rejeitar a gravação."},
    {"screenrecorder_permission_desc", "Sitzung aufzeichnen", "Record the session",
     "Grabar la sesión", "Enregistrer la session", "Gravar a sessão"},
    {"screenrecorder_query_allow", nullptr, "Allow", nullptr, nullptr, nullptr},
    {"screenrecorder_query_deny", nullptr, "Deny", nullptr, nullptr, nullptr},
    {"screenrecorder_query_failed", nullptr, "Unable to query the computer user to allow recording",
     nullptr, nullptr, nullptr},
    {"screenrecorder_query_header", nullptr, "Session Record Request", nullptr, nullptr, nullptr},
    {"screenrecorder_query_timeout_fmt", nullptr,
     "If you do nothing within the next %D seconds then the request will be denied.", nullptr,
     nullptr, nullptr},
    {"screenrecorder_query_title_fmt", nullptr, "%S - Session Record", nullptr, nullptr, nullptr},
    {"screenrecorder_query_user_html_fmt",
     "<b>Benutzer \"%S\" möchte diese Sitzung aufzeichnen.</b>",
     "<b>User \"%S\" would like to record this session.</b>",
     "<b>El usuario \"%S\" desea grabar esta sesión.</b>",
     "<b>L'utilisateur \"%S\" souhaite enregistrer cette session.</b>",
     "<b>O usuário \"%S\" gostaria de gravar esta sessão.</b>"},
    {"screenrecorder_remote_stop", nullptr, "The computer user stopped the recording.", nullptr,
     nullptr, nullptr},
};

}  // namespace

// Adds the catalogue on the first call and does nothing on the next ones. Several accessors and
// outside callers can therefore each call it without having to know who came first.
void registerTranslations() {
  // Initialised with a constant, so it is already valid when another file's start-up code gets
  // here before this file's own dynamic initialisation has run.
  static unsigned counter = 0;
  // The test sees the value before the increment: 0 on the first call, which registers, then 1, 2
  // and so on, which do not.
  if (counter++ == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

// The default is true: connected users may record unless the setting is changed. The parameter is
// allocated once and not deleted here, so the returned reference stays valid even for code that
// runs during program exit.
plat::BoolParameter& enableParam() {
  registerTranslations();
  // The lambda runs once, as the initialiser of the static pointer, so that the parameter and its
  // alias are created together as one step.
  static plat::BoolParameter* p = [] {
    auto* b = new plat::BoolParameter("SessionRecordEnable",
                                      plat::LocDesc("screenrecorder_param_enable"), true);
    // Static because the alias has to outlive the lambda. It points at the same parameter object,
    // so both names lead to one value rather than to two settings that could drift apart.
    static plat::ParameterAlias alias("EnableScreenRecording", b);
    return b;
  }();
  return *p;
}

// The default is 4 seconds, within the bounds 0 and 255 given as the last two arguments. Zero has
// to stay inside the range, because it is the value that switches the notices off.
plat::IntParameter& notifyDurationParam() {
  registerTranslations();
  static plat::IntParameter* p = new plat::IntParameter(
      "RecordNotifyDuration", plat::LocDesc("screenrecorder_notify_duration_param"), 4, false,
      nullptr, 0, 255);
  return *p;
}

// Off by default. According to its description it takes precedence over the duration setting, but
// nothing here links the two objects: code that shows notices has to read both.
plat::BoolParameter& notifyAlwaysParam() {
  registerTranslations();
  static plat::BoolParameter* p = new plat::BoolParameter(
      "RecordNotifyAlways", plat::LocDesc("screenrecorder_notify_always_param"), false);
  return *p;
}

// Off by default, so a recording request raises no prompt unless this is switched on. It is
// separate from the enable setting, and neither accessor looks at the other.
plat::BoolParameter& queryParam() {
  registerTranslations();
  static plat::BoolParameter* p = new plat::BoolParameter(
      "RecordQuery", plat::LocDesc("screenrecorder_param_server_query"), false);
  return *p;
}

// Uses no catalogue key, which is why this accessor, unlike the others, does not register the
// translations first. It defaults to true.
plat::BoolParameter& queryAgainParam() {
  static plat::BoolParameter* p = new plat::BoolParameter("_RecordQueryAgain", "", true);
  return *p;
}

// Copies the text byte by byte in a single pass, so the ampersands it adds are not escaped again.
// For example, a<b & "c" becomes a&lt;b &amp; &quot;c&quot;. Running it twice is not harmless:
// &lt; would turn into &amp;lt; and show up as literal text. Escape a value once, just before it
// is put into markup, and not the markup around it.
std::string escapeHtml(const char* text) {
  std::string out;
  // A null pointer is treated as an empty text and gives an empty result.
  for (const char* p = text ? text : ""; *p; p++) {
    switch (*p) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        // The numeric form is used because the named one, &apos;, is not defined in HTML 4.
        out += "&#39;";
        break;
      default:
        // Bytes of multi-byte UTF-8 characters end up here unchanged: they are all 0x80 or above
        // and cannot be mistaken for one of the ASCII characters handled before.
        out += *p;
    }
  }
  return out;
}

namespace {
// Declared at start-up, so that the command line and config files find them.
[[maybe_unused]] const bool declared = (enableParam(), notifyDurationParam(), notifyAlwaysParam(),
                                        queryParam(), queryAgainParam(), true);
}  // namespace

}  // namespace screenrecorder
