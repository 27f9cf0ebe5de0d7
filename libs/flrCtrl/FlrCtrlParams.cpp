/*
 * Creates the two floor-control settings on first use and gives their texts, in five languages, to
 * the localizer. Each accessor first makes sure the catalogue is registered, then returns a
 * reference to one object that lives in a function-local static pointer. The initialiser at the
 * end of the file calls both accessors during static initialisation, so the settings exist even if
 * nothing else has asked for them. Callers in other files get the same two objects, whichever call
 * comes first.
 */
#include "libs/flrCtrl/FlrCtrlParams.h"

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace flrCtrl {

namespace {

// Ascending byte order of the keys.
const loc::CatalogueText kTexts[] = {
    {"flrCtrl_allowlegacyclients",
     "Ob verbundene Benutzer mit älterer Software eine Verbindung herstellen dürfen, wenn "
     "FloorControlEnable aktiviert ist (0=nicht zulassen, 1=nur Ansicht zulassen, 2=Steuerung "
     "zulassen, wenn kein anderer Benutzer die Steuerung hat).",
     "Whether to allow connected users using legacy software to connect when "
     "FloorControlEnable is true (0=disallow, 1=allow view only, 2=allow to control if no "
     "other user has control).",
     "Si se permite la conexión de usuarios con software antiguo cuando FloorControlEnable es "
     "verdadero (0=no permitir, 1=permitir solo ver, 2=permitir controlar si ningún otro "
     "usuario tiene el control).",
     "Autoriser ou non les utilisateurs dotés d'un logiciel ancien à se connecter lorsque "
     "FloorControlEnable est activé (0=refuser, 1=autoriser l'affichage seul, 2=autoriser le "
     "contrôle si aucun autre utilisateur n'a le contrôle).",
     "Se usuários com software antigo podem se conectar quando FloorControlEnable for "
     "verdadeiro (0=não permitir, 1=permitir apenas visualização, 2=permitir controle se "
     "nenhum outro usuário tiver o controle)."},
    {"flrCtrl_disconnect_incompatible",
     "Das Gerät des verbundenen Benutzers ist nicht mit der Steuerungsvergabe kompatibel",
     "The connected user's device is not compatible with floor control",
     "El dispositivo del usuario conectado no es compatible con el control de turno",
     "L'appareil de l'utilisateur connecté n'est pas compatible avec le contrôle de la parole",
     "O dispositivo do usuário conectado não é compatível com o controle de vez"},
    {"flrCtrl_enableparam",
     "Steuerungsvergabe aktivieren, sodass jeweils nur ein verbundener Benutzer dieses Gerät "
     "steuert.",
     "Enable floor control so that only one connected user has control of this device at a "
     "time.",
     "Activar el control de turno para que solo un usuario conectado controle este dispositivo "
     "a la vez.",
     "Activer le contrôle de la parole pour qu'un seul utilisateur connecté contrôle cet "
     "appareil à la fois.",
     "Ativar o controle de vez para que apenas um usuário conectado controle este dispositivo "
     "por vez."},
    {"flrCtrl_relinquish_control", "Steuerung abgeben", "Relinquish control", "Ceder el control",
     "Céder le contrôle", "Ceder o controle"},
    {"flrCtrl_take_control", "Steuerung übernehmen", "Take control", "Tomar el control",
     "Prendre le contrôle", "Assumir o controle"},
    {"flrCtrl_take_control_disabled", "Derzeit keine Berechtigung zur Übernahme der Steuerung",
     "No permission to take control now", "Ahora no tiene permiso para tomar el control",
     "Pas d'autorisation de prendre le contrôle maintenant",
     "Sem permissão para assumir o controle agora"},
};

}  // namespace

// May be called any number of times: the first call adds the catalogue and later ones only count.
// Both accessors call it on every use, and code that translates a "flrCtrl_" key without touching
// a setting can call it directly.
void registerTranslations() {
  static unsigned counter = 0;
  // The counter is a constant-initialised static, so it is already 0 if another file's static
  // initialiser gets here first. The test uses the value before the increment: 0 registers, 1 and
  // up skip.
  if (counter++ == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

// The texts go in before the parameter is built, because its description refers to a catalogue
// key.
plat::BoolParameter& enableParam() {
  registerTranslations();
  // Built once and not deleted here, so references handed out stay valid while other static
  // objects are being destroyed at exit.
  static plat::BoolParameter* p =
      new plat::BoolParameter("FloorControlEnable", plat::LocDesc("flrCtrl_enableparam"), false);
  return *p;
}

plat::IntParameter& allowLegacyParam() {
  registerTranslations();
  // Starts at kLegacyViewOnly (1) and is bounded by kLegacyRefused (0) and kLegacyWhileFree (2). A
  // new mode outside that range needs the bounds moved as well as the enum.
  static plat::IntParameter* p = new plat::IntParameter(
      "FloorControlAllowLegacyClients", plat::LocDesc("flrCtrl_allowlegacyclients"),
      kLegacyViewOnly, false, nullptr, kLegacyRefused, kLegacyWhileFree);
  return *p;
}

namespace {
// Declared at start-up, so that the command line and config files find them.
[[maybe_unused]] const bool declared = (enableParam(), allowLegacyParam(), true);
}  // namespace

}  // namespace flrCtrl
