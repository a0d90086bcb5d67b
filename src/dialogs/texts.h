// Texts of the console dialogues. Users' scripts and tests compare these
// bytes exactly: blanks and spellings are deliberate.
#pragma once

namespace ombrix::dialogs {

// Dialogues: prompts
inline constexpr char MSG_ANSWER_TOO_LONG[] = " réponse trop longue (49 caractères au plus)\n";
// Printed for an answer made of digits that parse_int32() refuses; get_int() then asks the same
// question again.
inline constexpr char MSG_NUMBER_TOO_BIG[] = " nombre trop grand\n";

// Dialogues: creation
inline constexpr char MSG_SHUTTER_EXISTS[] =
    "Le volet existe déjà. Veuillez le détruire avant de le recréer\n";
inline constexpr char MSG_STRAY_REMOVED[] = "destruction %s \n";
// A blank ends the answer in read_word(): "Salon sud" names the shutter "Salon" and leaves "sud"
// to answer the type question, which echoes " s u d" and asks again.
inline constexpr char Q_NAME[] =
    "Donnez le nom du volet. Ce nom ne doit pas avoir d'espace            : ";
// The accepted upper bound is last_kind_type(), not this text, so a new kind must be added here by
// hand.
inline constexpr char Q_TYPE[] =
    "Donnez le type du volet. 0 = somfy, 1 = bubendorff, 2 = somfy + stop : ";
inline constexpr char Q_SENSE[] =
    "Donnez le sens du volet. 0 = normal, 1 = inverse,                    : ";
// For a wired kind this pin is what the counter file holds; the pin of the next question goes into
// adresse.
inline constexpr char Q_PIN_DOWN[] =
    "Donnez le numéro de GPIO pour descendre le volet                     : ";
inline constexpr char Q_PIN_UP[] =
    "Donnez le numéro de GPIO pour monter le volet                        : ";
inline constexpr char Q_AUTO[] =
    "Donnez le niveau d'automatisation autorisée pour ce volet \n"
    "0 = Pas d'automatisation autorisée\n"
    "1 = Automatisation complète autorisée\n"
    "2 = Descente automatique autorisée uniquement\n"
    "3 = Montée automatique autorisée uniquement                          : ";
// Either answer leads to all four time questions below.
inline constexpr char Q_PROG[] =
    "Type automatisation. 0= par rapport au soleil, 1= heure absolue      : ";
// Asked with signed_answer and no bounds, so "-30" is accepted, as it is for the evening.
inline constexpr char Q_SUN_MORNING[] =
    "Montée des volets. Nbre de minutes avant/apres lever du soleil       : ";
inline constexpr char Q_SUN_EVENING[] =
    "Descente des volets. Nbre de minutes avant/apres coucher du soleil   : ";
// The lower bound is 0 and no sign is let through: "-5" gets its minus echoed and the question
// comes back.
inline constexpr char Q_ABS_MORNING[] =
    "Montée des volets. Nbre de minutes apres 00:00                       : ";
inline constexpr char Q_ABS_EVENING[] =
    "Descente des volets. Nbre de minutes apres 00:00                     : ";
inline constexpr char MSG_DRAWN_ROLLING[] =
    "Rolling code créé aléatoirement                                      : %d \n";
// Printed a second time, after MSG_ADDRESS_TAKEN, when the address changed under the lock.
inline constexpr char MSG_DRAWN_ADDRESS[] =
    "Adresse volet créée aléatoirement                                    : %d \n";
// Another creation took the address while this one asked its questions.
inline constexpr char MSG_ADDRESS_TAKEN[] = "Adresse %d prise entre-temps par un autre volet\n";
// A wired pin in 0 to 40 that the board has no line for; %s lists the others.
inline constexpr char MSG_PIN_NOT_ON_BOARD[] =
    " broche absente de la carte, broches valides : %s\n";
inline constexpr char MSG_PIN_RANGE[] = "%d à %d";
// Goes before the last range only, the others being joined by ", ": "0 à 16, 19 et 21 à 31".
inline constexpr char MSG_PIN_LAST_SEPARATOR[] = " et ";
inline constexpr char MSG_CREATION_ABANDONED[] =
    "\nFin des réponses : création du volet abandonnée, aucun fichier n'a été écrit.\n";
inline constexpr char Q_PAIR[] = "\nVoulez vous enregistrer physiquement ce volet ? o/n : ";
inline constexpr char MSG_PAIR_INSTRUCTION[] =
    "\nMettez le volet à mi distance puis appuyez sur la touche ''prog'' de la telecommande "
    "pilotant le volet (le volet doit faire un petit mouvement alternatif haut et bas) puis "
    "validez (o/n). Le volet doit faire le meme mouvement alternatif haut/bas. Si c'est le cas, "
    "le volet est programmé\n";
// Shared by pairing and unpairing. A no, or end of input, skips init_volet() only: in del_volet()
// the files are still removed.
inline constexpr char Q_CONTINUE[] = "\nVoulez vous continuer ? [o/n]";

// Dialogues: deletion
inline constexpr char Q_DELETE_SURE[] =
    "\nEtes vous certain de vouloir supprimer ce volet ? (o/n) : ";
inline constexpr char Q_UNPAIR[] = "\nPremiere etape : Voulez vous supprimer physiquement ce volet "
                                   "de la memoire du volet ? (o/n) : ";
// "altyernatif" is the text users know; keep it.
inline constexpr char MSG_UNPAIR_INSTRUCTION[] =
    "\nMettez le volet à mi distance puis appuyez sur la touche ''prog'' de la telecommande "
    "pilotant le volet (le volet doit faire un petit mouvement altyernatif haut et bas) puis "
    "validez (o/n). Le volet doit faire le meme mouvement alternatif haut/bas. Si c'est le cas, "
    "le volet est déprogrammé\n";
// del_volet_incomplet() prints this too, without a first stage before it.
inline constexpr char MSG_SECOND_STAGE[] =
    "\nDeuxieme étape : Destruction des fichiers de configuration\n";
// report_removal() picks this or the next text as the printf format for one path, so both must
// keep exactly one %s.
inline constexpr char MSG_FILE_REMOVED[] = "\nDestruction du fichier %s\n";
inline constexpr char MSG_FILE_NOT_REMOVED[] = "\nLe fichier : %s n'a pas pu etre détruit\n";

} // namespace ombrix::dialogs
