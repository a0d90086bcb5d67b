// Every text the program prints, in one place. Users' scripts and tests
// compare these bytes exactly: blanks and spellings are deliberate.
#pragma once

// Start-up
inline constexpr char MSG_USAGE[] =
    "syntaxe  ombrix (numero de volet) ( up/down/stop/init/del/disp) : Les 2 arguments sont "
    "obligatoires\n";
inline constexpr char MSG_BAD_NUMBER[] = "Le numero de volet doit etre un entier positif\n";
inline constexpr char MSG_NO_DIR[] =
    "Le repertoire %s doit exister. Ce repertoire contiendra tous les fichiers de config des "
    "volets\n";

// Shutter files
inline constexpr char MSG_CONFIG_NOT_FOUND[] = "fichier config %s non trouvé\n";
inline constexpr char MSG_CONFIG_FORMAT[] =
    "format du fichier config %s incorrect pour le volet %d \n";
inline constexpr char MSG_COUNTER_NOT_FOUND[] = "fichier %s non trouvé\n";
inline constexpr char MSG_COUNTER_FORMAT[] = "format du fichier %s incorrect pour le volet %d \n";
inline constexpr char MSG_RLC_ERROR[] = "fichier RLC en erreur \n";

// Summary
inline constexpr char SUM_BLANK[] = " \n";
inline constexpr char SUM_NUMBER[] = "Numero du volet              : %d\n";
inline constexpr char SUM_NAME[] = "Nom du volet                 : %s\n";
inline constexpr char SUM_ROLLING[] = "Rolling code pour le volet   : %d\n";
inline constexpr char SUM_ADDRESS[] = "Adresse pour le volet        : %d\n";
inline constexpr char SUM_PIN_UP[] = "Pin de montée du volet       : %d\n";
inline constexpr char SUM_PIN_DOWN[] = "Pin de descente du volet     : %d\n";
inline constexpr char SUM_TYPE[] = "Type de volet                : %s\n";
inline constexpr char SUM_SENSE[] = "Sens pour du volet           : %s\n";
inline constexpr char SUM_AUTO[] = "Automatisation autorisee     : %s\n";
inline constexpr char SUM_PROG[] = "Type de programmation        : %s\n";
inline constexpr char SUM_SUN_MORNING[] = "Nbr minutes +/- lever soleil : %d\n";
inline constexpr char SUM_SUN_EVENING[] = "Nbr minutes +/- coucher solei: %d\n";
inline constexpr char SUM_ABS_MORNING[] = "Heure absolue levé le matin  : %u:%u\n";
inline constexpr char SUM_ABS_EVENING[] = "Heure absolue levé le soir   : %u:%u\n";

inline constexpr const char *LABEL_TYPE[] = {"Somfy       ", "Bubendorff  ", "Somfy + stop  "};
inline constexpr char LABEL_TYPE_UNKNOWN[] = "Inconnu     ";
inline constexpr char LABEL_SENSE_NORMAL[] = "Normal ";
inline constexpr char LABEL_SENSE_INVERSE[] = "Inverse";
inline constexpr const char *LABEL_AUTO[] = {
    "Pas d'automatisation autorisée           ",
    "Automatisation complète autorisée        ",
    "Descente automatique autorisée uniquement",
    "Montée automatique autorisée uniquement  ",
};
inline constexpr char LABEL_AUTO_ERROR[] = "Erreur de code :                          ";
inline constexpr char LABEL_PROG_SUN[] = "fonction du soleil         ";
inline constexpr char LABEL_PROG_ABSOLUTE[] = "absolue par rapport à 00;00";

// GPIO set-up (standard error)
inline constexpr char MSG_GPIO_SIMULATED[] =
    "ombrix : aucune carte GPIO détectée, les broches sont simulées\n";
inline constexpr char MSG_GPIO_UNKNOWN_BACKEND[] =
    "OMBRIX_GPIO=%s inconnu ou non disponible dans cette version (valeurs : sim, gpiod, wiringpi)";
inline constexpr char MSG_GPIO_UNKNOWN_CLOCK[] =
    "OMBRIX_GPIO_CLOCK=%s inconnu (valeurs : real, virtual)";
inline constexpr char MSG_GPIO_SETUP_FAILED[] = "ombrix : GPIO indisponible : %s\n";

// Shutter commands
inline constexpr char MSG_CMD_UP[] = "------------------------> Monter volet : %d\n";
inline constexpr char MSG_CMD_DOWN[] = "------------------------> Descendre volet : %d\n";
inline constexpr char MSG_CMD_STOP[] = "Stop\n";
inline constexpr char MSG_CMD_BAD_PIN[] =
    "Commande non envoyée au volet %d : la broche %d ne peut pas être mise en sortie (%s)\n";

// Dialogues: prompts
inline constexpr char MSG_ANSWER_TOO_LONG[] = " réponse trop longue (49 caractères au plus)\n";
inline constexpr char MSG_NUMBER_TOO_BIG[] = " nombre trop grand\n";

// Dialogues: creation
inline constexpr char MSG_SHUTTER_EXISTS[] =
    "Le volet existe déjà. Veuillez le détruire avant de le recréer\n";
inline constexpr char MSG_STRAY_REMOVED[] = "destruction %s \n";
inline constexpr char Q_NAME[] =
    "Donnez le nom du volet. Ce nom ne doit pas avoir d'espace            : ";
inline constexpr char Q_TYPE[] =
    "Donnez le type du volet. 0 = somfy, 1 = bubendorff, 2 = somfy + stop : ";
inline constexpr char Q_SENSE[] =
    "Donnez le sens du volet. 0 = normal, 1 = inverse,                    : ";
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
inline constexpr char Q_PROG[] =
    "Type automatisation. 0= par rapport au soleil, 1= heure absolue      : ";
inline constexpr char Q_SUN_MORNING[] =
    "Montée des volets. Nbre de minutes avant/apres lever du soleil       : ";
inline constexpr char Q_SUN_EVENING[] =
    "Descente des volets. Nbre de minutes avant/apres coucher du soleil   : ";
inline constexpr char Q_ABS_MORNING[] =
    "Montée des volets. Nbre de minutes apres 00:00                       : ";
inline constexpr char Q_ABS_EVENING[] =
    "Descente des volets. Nbre de minutes apres 00:00                     : ";
inline constexpr char MSG_DRAWN_ROLLING[] =
    "Rolling code créé aléatoirement                                      : %d \n";
inline constexpr char MSG_DRAWN_ADDRESS[] =
    "Adresse volet créée aléatoirement                                    : %d \n";
inline constexpr char MSG_CREATION_ABANDONED[] =
    "\nFin des réponses : création du volet abandonnée, aucun fichier n'a été écrit.\n";
inline constexpr char Q_PAIR[] = "\nVoulez vous enregistrer physiquement ce volet ? o/n : ";
inline constexpr char MSG_PAIR_INSTRUCTION[] =
    "\nMettez le volet à mi distance puis appuyez sur la touche ''prog'' de la telecommande "
    "pilotant le volet (le volet doit faire un petit mouvement alternatif haut et bas) puis "
    "validez (o/n). Le volet doit faire le meme mouvement alternatif haut/bas. Si c'est le cas, "
    "le volet est programmé\n";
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
inline constexpr char MSG_SECOND_STAGE[] =
    "\nDeuxieme étape : Destruction des fichiers de configuration\n";
inline constexpr char MSG_FILE_REMOVED[] = "\nDestruction du fichier %s\n";
inline constexpr char MSG_FILE_NOT_REMOVED[] = "\nLe fichier : %s n'a pas pu etre détruit\n";

// Real GPIO backends: causes shown after MSG_GPIO_SETUP_FAILED, or in a
// wired shutter's pin message. Each names the fix.
inline constexpr char MSG_GPIO_BAD_PIN[] =
    "la broche wiringPi %d n'existe pas, numéros valides : 0 à 16 et 21 à 31";
inline constexpr char MSG_GPIO_NO_CHIP[] =
    "aucun contrôleur GPIO de Raspberry Pi trouvé (pinctrl-bcm2835, pinctrl-bcm2711 ou "
    "pinctrl-rp1 dans /dev/gpiochip*) ; nommez la puce avec OMBRIX_GPIO_CHIP ou simulez avec "
    "OMBRIX_GPIO=sim";
inline constexpr char MSG_GPIO_CHIP_NOT_FOUND[] =
    "puce GPIO « %s » introuvable ; OMBRIX_GPIO_CHIP attend une étiquette, un nom gpiochipN ou "
    "un chemin /dev/gpiochipN (voir gpiodetect)";
inline constexpr char MSG_GPIO_DENIED[] =
    "accès refusé à %s : ajoutez l'utilisateur au groupe gpio (sudo usermod -aG gpio $USER, puis "
    "reconnectez-vous) et, si ce groupe n'a pas /dev/gpiochip*, ajoutez la règle udev "
    "SUBSYSTEM==\"gpio\", GROUP=\"gpio\", MODE=\"0660\"";
inline constexpr char MSG_GPIO_OPEN_FAILED[] =
    "ouverture de %s impossible : %s ; vérifiez que c'est bien une puce GPIO (gpiodetect)";
inline constexpr char MSG_GPIO_NO_LINE[] =
    "la puce %s n'a que %u lignes, pas de GPIO%d pour la broche wiringPi %d ; nommez une autre "
    "puce avec OMBRIX_GPIO_CHIP";
inline constexpr char MSG_GPIO_LINE_BUSY[] =
    "GPIO%d (broche wiringPi %d) de %s est déjà pris par « %s » ; arrêtez ce programme ou "
    "retirez la ligne de son overlay";
inline constexpr char MSG_GPIO_LINE_FAILED[] =
    "GPIO%d (broche wiringPi %d) de %s ne passe pas en sortie : %s";
inline constexpr char MSG_GPIO_WIRINGPI_FAILED[] =
    "wiringPiSetup a échoué (code %d) ; ajoutez l'utilisateur au groupe gpio ou essayez "
    "OMBRIX_GPIO=gpiod";
