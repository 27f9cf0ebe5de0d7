#include "kqcore/libs/svr/SvrMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace svr {

namespace {

struct SvrMessage {
  const char* key;
  // de, en, es, fr, pt
  const char* text[5];
};

constexpr const char* kLanguages[5] = {"de", "en", "es", "fr", "pt"};

constexpr SvrMessage kMessages[] = {
    {"svr_capture_fail_msg",
     {"Der Desktop kann derzeit nicht angezeigt werden", "Cannot currently show the desktop",
      "No se puede mostrar el escritorio en este momento",
      "Impossible d'afficher le bureau pour le moment",
      "Não é possível mostrar a área de trabalho no momento"}},
    {"svr_param_remapkeys",
     {"Tastaturtasten zuordnen oder tauschen. Geben Sie eine kommagetrennte Liste "
      "hexadezimaler Keysyms an, mit 0x als Präfix und getrennt durch -> (zuordnen) oder <> "
      "(tauschen).",
      "Map or swap keyboard keys. Specify a comma-separated list of hexadecimal keysyms, "
      "prefixed by 0x and separated by -> (to map) or <> (to swap).",
      "Asignar o intercambiar teclas. Especifique una lista separada por comas de keysyms "
      "hexadecimales, con el prefijo 0x y separados por -> (asignar) o <> (intercambiar).",
      "Mapper ou permuter des touches. Indiquez une liste de keysyms hexadécimaux séparés par "
      "des virgules, préfixés par 0x et séparés par -> (mapper) ou <> (permuter).",
      "Mapear ou trocar teclas. Especifique uma lista separada por vírgulas de keysyms "
      "hexadecimais, com o prefixo 0x e separados por -> (mapear) ou <> (trocar)."}},
    {"svr_param_ipclientaddresses",
     {"Verbindungen nach IP-Adresse filtern, um bestimmte Geräte zuzulassen, abzufragen oder "
      "abzuweisen, oder +, um Verbindungen von allen zuzulassen.",
      "Filter connections by IP address to allow, query, or reject particular devices, or + to "
      "allow connections from all.",
      "Filtrar conexiones por dirección IP para permitir, consultar o rechazar dispositivos "
      "concretos, o + para permitir conexiones de todos.",
      "Filtrer les connexions par adresse IP pour autoriser, interroger ou refuser certains "
      "appareils, ou + pour autoriser les connexions de tous.",
      "Filtrar conexões por endereço IP para permitir, consultar ou rejeitar dispositivos "
      "específicos, ou + para permitir conexões de todos."}},
};

std::atomic<int> calls{0};

}  // namespace

const char* svrMessageText(const char* key) {
  registerTranslations();
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__, false);
}

int registerTranslations() {
  int n = calls.fetch_add(1) + 1;
  if (n == 1) {
    for (const SvrMessage& m : kMessages)
      for (int lang = 0; lang < 5; lang++)
        loc::Localize::instance().addTranslation(kLanguages[lang], m.key, m.text[lang]);
  }
  return n;
}

}  // namespace svr
