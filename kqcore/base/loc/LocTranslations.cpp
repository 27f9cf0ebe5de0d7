// The texts of the loc library.
#include "kqcore/base/loc/Localize.h"

namespace loc {

namespace {

// Ascending byte order of the keys.
const CatalogueText kTexts[] = {
    {"loc_byterate_gibi_many", "%D GB/s", "%D GB/s", "%D GB/s", "%D Go/s", "%D GB/s"},
    {"loc_byterate_gibi_sing", "%D GB/s", "%D GB/s", "%D GB/s", "%D Go/s", "%D GB/s"},
    {"loc_byterate_kibi_many", "%D KB/s", "%D KB/s", "%D kB/s", "%D Ko/s", "%D KB/s"},
    {"loc_byterate_kibi_sing", "%D KB/s", "%D KB/s", "%D kB/s", "%D Ko/s", "%D KB/s"},
    {"loc_byterate_mebi_many", "%D MB/s", "%D MB/s", "%D MB/s", "%D Mo/s", "%D MB/s"},
    {"loc_byterate_mebi_sing", "%D MB/s", "%D MB/s", "%D MB/s", "%D Mo/s", "%D MB/s"},
    {"loc_byterate_unit_many", "%D Bytes/s", "%D bytes/s", "%D bytes/s", "%D octets/s",
     "%D bytes/s"},
    {"loc_byterate_unit_sing", "%D Byte/s", "%D byte/s", "%D byte/s", "%D octet/s", "%D byte/s"},
    {"loc_bytesize_gibi_decimal", "%S GB", "%S GB", "%S GB", "%S Go", "%S GB"},
    {"loc_bytesize_kibi_decimal", "%S KB", "%S KB", "%S KB", "%S Ko", "%S KB"},
    {"loc_bytesize_mebi_decimal", "%S MB", "%S MB", "%S MB", "%S Mo", "%S MB"},
    {"loc_bytesize_tebi_decimal", "%S TB", "%S TB", "%S TB", "%S To", "%S TB"},
    {"loc_bytesize_unit_many", "%D Bytes", "%D bytes", "%D bytes", "%D octets", "%D bytes"},
    {"loc_bytesize_unit_sing", "%D Byte", "%D byte", "%D byte", "%D octet", "%D byte"},
    {"loc_param_locale",
     "Das zu verwendende Gebietsschema. Geben Sie „en_US“, „de_DE“, „es_ES“, „fr_FR“ bzw. "
     "„pt_BR“ ein oder lassen Sie das Feld leer, damit der Benutzer ein geeignetes "
     "Systemgebietsschema auswählen kann.",
     "Locale to use. Specify one of en_US, de_DE, es_ES, fr_FR, or pt_BR, or leave empty to "
     "select the user or system locale as appropriate.",
     "Configuración regional que se utiliza. Especifique en_US, de_DE, es_ES, fr_FR o pt_BR o "
     "deje el campo vacío para seleccionar la configuración regional del usuario o del sistema.",
     "Langue à utiliser. Spécifiez en_US, de_DE, es_ES, fr_FR ou pt_BR, ou laissez vide pour "
     "permettre à l'utilisateur de sélectionner sa langue.",
     "Idioma a ser utilizado. Especifique en_US, de_DE, es_ES, fr_FR ou pt_BR, ou deixe o campo "
     "em branco para selecionar o idioma do sistema/usuário conforme adequado."},
    {"loc_period_day_many", "%D Tage", "%D days", "%D días", "%D jours", "%D dias"},
    {"loc_period_day_sing", "%D Tag", "%D day", "%D día", "%D jour", "%D dia"},
    {"loc_period_hour_many", "%D Stunden", "%D hours", "%D horas", "%D heures", "%D horas"},
    {"loc_period_hour_sing", "%D Stunde", "%D hour", "%D hora", "%D heure", "%D hora"},
    {"loc_period_minute_many", "%D Minuten", "%D minutes", "%D minutos", "%D minutes",
     "%D minutos"},
    {"loc_period_minute_sing", "%D Minute", "%D minute", "%D minuto", "%D minute", "%D minuto"},
    {"loc_period_second_many", "%D Sekunden", "%D seconds", "%D segundos", "%D secondes",
     "%D segundos"},
    {"loc_period_second_sing", "%D Sekunde", "%D second", "%D segundo", "%D seconde", "%D segundo"},
    {"loc_time_tomorrow", "morgen", "tomorrow", "mañana", "demain", "amanhã"},
    {"loc_time_yesterday", "gestern", "yesterday", "ayer", "hier", "ontem"},
    {"loc_timedate_separator", "%1$S, %2$S", "%1$S, %2$S", "%1$S, %2$S", "%1$S, %2$S",
     "%1$S, %2$S"},
    {"loc_timezone_separator", "%1$S %2$S", "%1$S %2$S", "%1$S %2$S", "%1$S %2$S", "%1$S %2$S"},
};

}  // namespace

// Hands the table to the Localize singleton. In each row the key is followed by the German text,
// then English, Spanish, French and Portuguese, so a new row must keep that order. The placeholder
// fixes the argument type a caller has to pass: the "_sing" and "_many" rows take an integer
// through %D, while the "_decimal" rows take a number already turned into text through %S. The two
// separator rows name their arguments by position because a bare placeholder is accepted only with
// exactly one argument.
void registerTranslations() {
  // Counts the calls over the life of the process. The test below compares the value from before
  // the increment: the first call sees 0 and adds the table, the second sees 1 and does nothing,
  // so repeated registration is harmless.
  static unsigned counter = 0;
  // The row count comes from the array itself, 27 at present, so adding a row needs no second
  // edit. kTexts has static storage, which keeps the pointer passed here valid for as long as the
  // process runs.
  if (counter++ == 0)
    Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

}  // namespace loc
