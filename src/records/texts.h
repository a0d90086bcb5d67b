// Texts of the shutter files and of the printed summary. Users' scripts and
// tests compare these bytes exactly: blanks and spellings are deliberate.
#pragma once

namespace ombrix::records {

// Shutter files
inline constexpr char MSG_CONFIG_NOT_FOUND[] = "fichier config %s non trouvé\n";
// read_error passes the path and then the number to whichever format it picks, so %s must come
// before %d; the not-found texts leave the number unused. Its buffer allows 128 bytes beyond the
// path, and longer text would be cut.
inline constexpr char MSG_CONFIG_FORMAT[] =
    "format du fichier config %s incorrect pour le volet %d \n";
inline constexpr char MSG_COUNTER_NOT_FOUND[] = "fichier %s non trouvé\n";
inline constexpr char MSG_COUNTER_FORMAT[] = "format du fichier %s incorrect pour le volet %d \n";
// Printed as it stands, without arguments: advance_counter appends it to the load messages, or
// returns it alone when the write fails.
inline constexpr char MSG_RLC_ERROR[] = "fichier RLC en erreur \n";

// Summary
inline constexpr char SUM_BLANK[] = " \n";
inline constexpr char SUM_NUMBER[] = "Numero du volet              : %d\n";
inline constexpr char SUM_NAME[] = "Nom du volet                 : %s\n";
inline constexpr char SUM_ROLLING[] = "Rolling code pour le volet   : %d\n";
inline constexpr char SUM_ADDRESS[] = "Adresse pour le volet        : %d\n";
// The pin lines show the same two globals as the address and rolling code lines; affiche_volet
// picks one pair by kind.
inline constexpr char SUM_PIN_UP[] = "Pin de montée du volet       : %d\n";
inline constexpr char SUM_PIN_DOWN[] = "Pin de descente du volet     : %d\n";
inline constexpr char SUM_TYPE[] = "Type de volet                : %s\n";
inline constexpr char SUM_SENSE[] = "Sens pour du volet           : %s\n";
inline constexpr char SUM_AUTO[] = "Automatisation autorisee     : %s\n";
inline constexpr char SUM_PROG[] = "Type de programmation        : %s\n";
// Signed, so an offset before sunrise shows its minus sign.
inline constexpr char SUM_SUN_MORNING[] = "Nbr minutes +/- lever soleil : %d\n";
inline constexpr char SUM_SUN_EVENING[] = "Nbr minutes +/- coucher solei: %d\n";
// Unsigned to match the offsets, and without zero padding: 425 minutes prints as 7:5.
inline constexpr char SUM_ABS_MORNING[] = "Heure absolue levé le matin  : %u:%u\n";
inline constexpr char SUM_ABS_EVENING[] = "Heure absolue levé le soir   : %u:%u\n";

// Type labels, by kind (records/kinds.cpp).
inline constexpr char LABEL_TYPE_SOMFY[] = "Somfy       ";
inline constexpr char LABEL_TYPE_BUBENDORFF[] = "Bubendorff  ";
inline constexpr char LABEL_TYPE_SOMFY_STOP[] = "Somfy + stop  ";
// Shown for a type with no row in the table, such as 3.
inline constexpr char LABEL_TYPE_UNKNOWN[] = "Inconnu     ";
inline constexpr char LABEL_SENSE_NORMAL[] = "Normal ";
inline constexpr char LABEL_SENSE_INVERSE[] = "Inverse";
// The position is the stored level, 0 to 3, so reordering changes what existing files display;
// auto_label's upper bound must follow the number of entries.
inline constexpr const char *LABEL_AUTO[] = {
    "Pas d'automatisation autorisée           ",
    "Automatisation complète autorisée        ",
    "Descente automatique autorisée uniquement",
    "Montée automatique autorisée uniquement  ",
};
inline constexpr char LABEL_AUTO_ERROR[] = "Erreur de code :                          ";
inline constexpr char LABEL_PROG_SUN[] = "fonction du soleil         ";
inline constexpr char LABEL_PROG_ABSOLUTE[] = "absolue par rapport à 00;00";

} // namespace ombrix::records
