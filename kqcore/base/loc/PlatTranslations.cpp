// The texts of the plat library. plat lies below loc and cannot register
// them itself; loc registers them at start-up with its own catalogue.
#include "kqcore/base/loc/Localize.h"

namespace loc {

namespace {

// Ascending byte order of the keys.
const CatalogueText kPlatTexts[] = {
    {"plat_bad_argument", "Ungültiges Argument '%S'.", "Bad argument '%S'.",
     "Argumento no válido '%S'.", "Argument incorrect '%S'.", "Argumento inválido '%S'."},
    {"plat_configuration_global_params", "Globale Parameter", "Global parameters",
     "Parámetros globales", "Paramètres globaux", "Parâmetros globais"},
    {"plat_configuration_help_default", "Standard", "default", "predeterminado", "par défaut",
     "padrão"},
    {"plat_configuration_log_dests_title", "Protokollziele:", "Log destinations:",
     "Destinos de registro:", "Destinations des journaux :", "Destinos de log:"},
    {"plat_configuration_log_names_title", "Protokollnamen:", "Log names:", "Nombres de registro:",
     "Noms des journaux :", "Nomes de log:"},
    {"plat_configuration_option_usage_only", "Optionen sind Parameter.", "Options are parameters.",
     "Las opciones son parámetros.", "Les options sont des paramètres.",
     "As opções são parâmetros."},
    {"plat_configuration_option_usage_with_extra", "Optionen sind Parameter sowie die folgenden:",
     "Options are parameters, and also the following:",
     "Las opciones son parámetros y, además, las siguientes:",
     "Les options sont des paramètres, ainsi que les suivantes :",
     "As opções são parâmetros e também as seguintes:"},
    {"plat_configuration_param_usage",
     "Parameter werden mit -<param> eingeschaltet und mit -<param>=0 ausgeschaltet\n"
     "Werte können als -<param> <value> angegeben werden\n"
     "Weitere gültige Formen sind <param>=<value> -<param>=<value> --<param>=<value>\n"
     "Bei Namen wird die Groß-/Kleinschreibung nicht beachtet.  Gültige Parameter sind unten "
     "aufgeführt.",
     "Parameters can be turned on with -<param> or off with -<param>=0\n"
     "Values can be specified as -<param> <value>\n"
     "Other valid forms are <param>=<value> -<param>=<value> --<param>=<value>\n"
     "Names are case-insensitive.  Valid parameters are listed below.",
     "Los parámetros se activan con -<param> y se desactivan con -<param>=0\n"
     "Los valores se pueden indicar como -<param> <value>\n"
     "Otras formas válidas son <param>=<value> -<param>=<value> --<param>=<value>\n"
     "Los nombres no distinguen entre mayúsculas y minúsculas.  Los parámetros válidos se "
     "indican a continuación.",
     "Les paramètres s'activent avec -<param> et se désactivent avec -<param>=0\n"
     "Les valeurs peuvent être indiquées sous la forme -<param> <value>\n"
     "Autres formes valides : <param>=<value> -<param>=<value> --<param>=<value>\n"
     "Les noms ne tiennent pas compte de la casse.  Les paramètres valides sont répertoriés "
     "ci-dessous.",
     "Os parâmetros podem ser ativados com -<param> ou desativados com -<param>=0\n"
     "Os valores podem ser especificados como -<param> <value>\n"
     "Outras formas válidas são <param>=<value> -<param>=<value> --<param>=<value>\n"
     "Os nomes não diferenciam maiúsculas de minúsculas.  Os parâmetros válidos estão "
     "listados abaixo."},
    {"plat_missing_argument", "Fehlendes Argument für '%S'.", "Missing argument to '%S'.",
     "Falta el argumento de '%S'.", "Argument manquant pour '%S'.", "Argumento ausente para '%S'."},
    {"plat_param_log", "Ereignisse im Format <log>:<target>:<level>[,...] protokollieren.",
     "Record events in the format <log>:<target>:<level>[,...].",
     "Registrar eventos con el formato <log>:<target>:<level>[,...].",
     "Enregistrer les événements au format <log>:<target>:<level>[,...].",
     "Registrar eventos no formato <log>:<target>:<level>[,...]."},
    {"plat_param_log_keep_days", "Protokolldateien X Tage lang aufbewahren.",
     "Keep log files for X days.", "Conservar los archivos de registro durante X días.",
     "Conserver les fichiers journaux pendant X jours.", "Manter os arquivos de log por X dias."},
    {"plat_param_logdir",
     "Verzeichnis, in dem die in eine Datei geleitete Protokollausgabe gespeichert wird.",
     "Directory in which to store log output directed to file.",
     "Directorio en el que se guarda la salida de registro dirigida a un archivo.",
     "Répertoire dans lequel stocker la sortie des journaux dirigée vers un fichier.",
     "Diretório no qual armazenar a saída de log direcionada para arquivo."},
    {"plat_param_logfile",
     "Datei, in der die in eine Datei geleitete Protokollausgabe gespeichert wird.",
     "File in which to store log output directed to file.",
     "Archivo en el que se guarda la salida de registro dirigida a un archivo.",
     "Fichier dans lequel stocker la sortie des journaux dirigée vers un fichier.",
     "Arquivo no qual armazenar a saída de log direcionada para arquivo."},
    {"plat_press_return_to_continue", "Drücken Sie die Eingabetaste, um fortzufahren",
     "Press Enter/Return key to continue", "Pulse la tecla Intro para continuar",
     "Appuyez sur la touche Entrée pour continuer", "Pressione a tecla Enter para continuar"},
    {"plat_run_with_help", "Mit -help aufrufen, um die Verwendung anzuzeigen.",
     "Run with -help for usage.", "Ejecute con -help para ver el uso.",
     "Exécutez avec -help pour afficher l'utilisation.", "Execute com -help para ver o uso."},
    {"plat_string_too_long", "Zeichenfolge zu lang", "String too long", "Cadena demasiado larga",
     "Chaîne trop longue", "Cadeia de caracteres muito longa"},
    {"plat_this_program_not_directly",
     "Dieses Programm ist nicht für den direkten Aufruf vorgesehen.",
     "This program is not intended to be run directly.",
     "Este programa no está pensado para ejecutarse directamente.",
     "Ce programme n'est pas conçu pour être exécuté directement.",
     "Este programa não se destina a ser executado diretamente."},
    {"plat_usage_help", "[Erweiterte] Informationen zur Verwendung anzeigen.",
     "Provide [advanced] usage information.", "Proporcionar información de uso [avanzada].",
     "Fournir des informations d'utilisation [avancées].",
     "Fornecer informações de uso [avançadas]."},
    {"plat_usage_label", "Verwendung:", "Usage:", "Uso:", "Utilisation :", "Uso:"},
};

}  // namespace

// Hands the whole table to the shared catalogue in one call. Each row holds the key and then the
// German, English, Spanish, French and Portuguese text, in that order; the columns carry no label,
// so a swapped pair would compile and show the wrong language. Where a row has a "%S", it stands
// in all five texts, and a reworded translation has to keep it for the argument to appear. Words
// in angle brackets such as <param> and <level> are left untranslated in each language.
void registerPlatTranslations() {
  // Makes repeated calls harmless: the first call sees 0 and registers, the second sees 1 and does
  // nothing. The static starts from a constant, so it is set before any start-up initialiser runs
  // and the function can be called from one, whatever the order in which the initialisers of
  // different source files run.
  static unsigned counter = 0;
  // The row count comes from the array's size, so a new row is included without further change;
  // this works because kPlatTexts is a real array here, not a pointer. A new row must go to its
  // sorted place, and byte order can surprise: "_" (0x5F) is below "d" (0x64), so
  // "plat_param_log_keep_days" comes before "plat_param_logdir", and the shorter "plat_param_log"
  // comes before both.
  if (counter++ == 0)
    Localize::instance().addCatalogue(kPlatTexts, int(sizeof(kPlatTexts) / sizeof(kPlatTexts[0])));
}

}  // namespace loc
