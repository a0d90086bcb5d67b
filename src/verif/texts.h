// Texts of ombrix-verif.
#pragma once

// The bounds and the default are written out here and must follow MAX_TRAINS and DEFAULT_TRAINS in
// main.cpp. The text goes through fputs, so it is not a format.
inline constexpr char VERIF_USAGE[] =
    "usage : ombrix-verif [N]   (N émissions à blanc, 1 à 500, 20 par défaut)\n";
inline constexpr char VERIF_SETUP_FAILED[] = "ombrix-verif : broches simulées impossibles : %s\n";
// Takes the number of trains, then the estimated seconds, both int. The four marks of the legend
// are the characters main prints after each train.
inline constexpr char VERIF_START[] =
    "%d émissions à blanc de la commande « monter », sur broches simulées (rien n'est émis), "
    "à l'horloge réelle : environ %d s.\n"
    "Légende : . trois trames à l'heure, + il a fallu des répétitions, ! pas trois trames "
    "justes, x aucune\n";

inline constexpr char VERIF_FIGURES[] =
    "\nErreur de segment (µs)        : médiane %.2f, p99 %.2f, max %.2f\n"
    "Trames dans la tolérance ±%u %% : %d sur %d (%.1f %%)\n"
    "Répétitions en plus           : %d (commandes à moins de trois trames justes : %d, "
    "sans aucune : %d, sur %d)\n"
    "Priorité temps réel           : %s\n"
    "Mémoire verrouillée           : %s\n";
// The air time of one order, by ombrix-hub's [shutter.N] repeat: %s the
// first, then the list of the repeats and the list of their lengths.
inline constexpr char VERIF_BUDGET[] =
    "Durée d'un ordre              : %s ms ; avec repeat = %s ([shutter.N] d'ombrix-hub) : %s "
    "ms ; au plus %s ms (%d trames) avec les répétitions de rattrapage\n";
inline constexpr char VERIF_YES[] = "accordée";
inline constexpr char VERIF_NO[] = "refusée";
inline constexpr char VERIF_LOCK_YES[] = "oui";
inline constexpr char VERIF_LOCK_NO[] = "non";

inline constexpr char VERIF_KEEPS_TEXT[] =
    "\nVerdict : cette carte, telle qu'elle est réglée, tient le rythme RTS.\n";
inline constexpr char VERIF_FRAGILE_TEXT[] =
    "\nVerdict : de justesse. Chaque commande a eu au moins une trame à l'heure, mais grâce aux "
    "répétitions : un récepteur loin ou un émetteur faible peut en manquer.\n";
// Also the verdict when no command was sent at all, since verdict_of counts that as a failure.
inline constexpr char VERIF_FAILS_TEXT[] =
    "\nVerdict : cette carte, telle qu'elle est réglée, ne tient pas le rythme RTS : des "
    "commandes n'ont eu aucune trame à l'heure et les volets risquent de ne pas bouger.\n";

// Heads the advice only when there is some; otherwise VERIF_NOTHING_TO_DO takes its place.
inline constexpr char VERIF_TODO[] = "À faire :\n";
// A format with one %s, the path of ombrix, so a literal percent sign added here must be doubled.
inline constexpr char VERIF_ADVICE_CAPS[] =
    "- donner la priorité temps réel à ombrix : sudo setcap cap_sys_nice,cap_ipc_lock+p %s "
    "(le paquet .deb et « sudo cmake --install » le font ; à refaire après une copie du "
    "programme), ou, pour le groupe gpio, « @gpio - rtprio 40 » et « @gpio - memlock 65536 » "
    "dans /etc/security/limits.d/ombrix.conf, puis se reconnecter\n";
// Appended as it stands, without formatting, right after VERIF_ADVICE_CAPS.
inline constexpr char VERIF_ADVICE_UNIT[] =
    "- pour un service systemd qui lance ombrix sous un autre utilisateur : LimitRTPRIO=40 et "
    "pas de NoNewPrivileges=yes (qui ignore les capacités du fichier)\n";
// The path of ombrix is passed twice, for the sentence and for the command to copy.
inline constexpr char VERIF_ADVICE_OMBRIX_CAPS[] =
    "- ombrix-verif a la priorité temps réel mais %s n'a pas de capacités : sudo setcap "
    "cap_sys_nice,cap_ipc_lock+p %s\n";
inline constexpr char VERIF_ADVICE_NO_OMBRIX[] =
    "- aucun ombrix à côté de ombrix-verif (%s) : ces chiffres valent pour un ombrix installé "
    "de la même façon\n";
// Given only when real-time priority was granted and the verdict is still not VERIF_KEEPS.
inline constexpr char VERIF_ADVICE_LOAD[] =
    "- même en temps réel des fronts partent en retard : une autre tâche temps réel ou des "
    "interruptions occupent la carte ; relancez ombrix-verif au calme pour comparer, et "
    "regardez les services en temps réel (ps -eo rtprio,comm | sort -n | tail)\n";
inline constexpr char VERIF_ADVICE_GROUP[] =
    "- l'utilisateur n'est pas dans le groupe gpio, qui donne l'accès aux broches : sudo "
    "usermod -aG gpio $USER, puis se reconnecter\n";
inline constexpr char VERIF_NOTHING_TO_DO[] = "Rien à changer.\n";
