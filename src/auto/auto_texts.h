// Every text ombrix-auto prints, in one place. The messages about a shutter
// that does not load are ombrix's own, from app/texts.h.
#pragma once

namespace ombrix::autoprog {

// Options (standard error, exit status 2)
inline constexpr char AUTO_USAGE[] =
    "usage : ombrix-auto [--config REP] [--date AAAA-MM-JJ] [--lat DEGRES] [--lon DEGRES]\n"
    "                    [--days N] [--crontab | --run]\n"
    "  sans option : plan du jour de chaque volet (heure locale)\n"
    "  --crontab   : fragment de crontab appelant ombrix N up|down pour la période\n"
    "  --run       : service qui exécute les mouvements à l'heure (systemd)\n"
    "  la position peut aussi venir de OMBRIX_LAT et OMBRIX_LON\n";
// main prints this prefix, the message, a newline and then AUTO_USAGE, which is why the option
// messages below carry no newline.
inline constexpr char AUTO_ERR_PREFIX[] = "ombrix-auto : ";
// Filled with the argument as typed, so a refused --run=1 is shown whole.
inline constexpr char AUTO_ERR_UNKNOWN[] = "option inconnue : %s";
inline constexpr char AUTO_ERR_MISSING_VALUE[] = "valeur manquante après %s";
inline constexpr char AUTO_ERR_DATE[] =
    "date invalide : '%s' (attendu AAAA-MM-JJ, une date réelle)";
// The first %s is the refused text, the second its source: --lat or the name of the environment
// variable. Keep that order here and in the longitude message, since resolve_place passes both as
// plain strings.
inline constexpr char AUTO_ERR_LAT[] =
    "latitude invalide : '%s' (%s, en degrés décimaux entre -90 et 90, nord positif)";
inline constexpr char AUTO_ERR_LON[] =
    "longitude invalide : '%s' (%s, en degrés décimaux entre -180 et 180, est positif)";
inline constexpr char AUTO_ERR_NO_PLACE[] =
    "position inconnue : indiquez --lat et --lon, ou OMBRIX_LAT et OMBRIX_LON";
// The bounds repeat those tested in parse_days; change both together.
inline constexpr char AUTO_ERR_DAYS[] = "nombre de jours invalide : '%s' (entier de 1 à 366)";
inline constexpr char AUTO_ERR_MODES[] = "--crontab et --run s'excluent";
inline constexpr char AUTO_ERR_RUN_DATE[] =
    "--run suit l'horloge : --date et --days ne s'emploient pas avec lui";
inline constexpr char AUTO_ERR_CONFIG_EMPTY[] = "répertoire vide après --config";

// Start-up failures (standard error, exit status 1)
inline constexpr char AUTO_ERR_NO_OMBRIX[] =
    "ombrix-auto : programme ombrix introuvable (ni dans le PATH ni à côté de ombrix-auto)\n";
// Printed without AUTO_ERR_PREFIX, so it carries its own program name and newline.
inline constexpr char AUTO_ERR_DAY[] =
    "ombrix-auto : jour %s impossible à situer en heure locale\n";
inline constexpr char AUTO_ERR_CLOCK[] =
    "ombrix-auto : OMBRIX_AUTO_CLOCK=%s invalide (attendu : virtual DEBUT FIN)\n";

// Table
inline constexpr char AUTO_TABLE_TITLE[] =
    "Plan du %s, latitude %.4f, longitude %.4f (heure locale %s)\n";
inline constexpr char AUTO_TABLE_SUN[] = "Lever du soleil : %s, coucher du soleil : %s\n";
inline constexpr char AUTO_TABLE_POLAR_DAY[] =
    "Jour polaire : le soleil ne se couche pas ce jour\n";
inline constexpr char AUTO_TABLE_POLAR_NIGHT[] =
    "Nuit polaire : le soleil ne se lève pas ce jour\n";
inline constexpr char AUTO_TABLE_NO_EVENT[] = "aucun";
inline constexpr const char *AUTO_TABLE_HEADER[] = {"Volet", "Nom", "Mouvement", "Heure", "Règle"};
inline constexpr char AUTO_TABLE_NEXT_DAY[] = " (lendemain)";
inline constexpr char AUTO_TABLE_DAY_BEFORE[] = " (veille)";
inline constexpr char AUTO_TABLE_EMPTY[] = "Aucun mouvement prévu.\n";

// Crontab
inline constexpr char AUTO_CRON_TITLE[] =
    "# ombrix-auto : mouvements du %s au %s, latitude %.4f, longitude %.4f (heure locale)\n"
    "# fragment daté : à régénérer avant sa fin (ou préférer le service ombrix-auto --run)\n";
// The leading # makes cron read the line as a comment, so a shutter's name in it is not taken as a
// command.
inline constexpr char AUTO_CRON_MOVE[] = "# %s : volet %d (%s) %s, %s\n";
inline constexpr char AUTO_CRON_NOTE[] = "# %s : %s\n";

// Daemon log (standard output, one line each)
inline constexpr char AUTO_LOG_START[] =
    "ombrix-auto démarré : volets de %s, latitude %.4f, longitude %.4f, programme %s\n";
// %zu matches the size_t of plan.moves.size().
inline constexpr char AUTO_LOG_PLAN[] = "plan du %s : %zu mouvement(s)\n";
inline constexpr char AUTO_LOG_PLAN_MOVE[] = "  %s volet %d (%s) %s, %s\n";
inline constexpr char AUTO_LOG_PLAN_NOTE[] = "  %s\n";
// The shutter number is passed twice: once to describe the movement and once as the argument given
// to ombrix. The final code is what run_ombrix returns, so -1 means that fork or waitpid failed
// and 137 that signal 9 ended the run.
inline constexpr char AUTO_LOG_MOVE[] = "%s volet %d (%s) : %s (%s), ombrix %d %s : code %d\n";
// The delay is in whole minutes, rounded down: 659 s late prints 10.
inline constexpr char AUTO_LOG_MISSED[] =
    "%s volet %d (%s) : %s de %s manquée de %lld min (veille ou horloge), non exécutée\n";
// The + flag always prints a sign: +3600 for a clock found an hour ahead of the expected wake,
// -3600 for an hour behind.
inline constexpr char AUTO_LOG_JUMP[] = "horloge déplacée de %+lld s : plan recalculé\n";
inline constexpr char AUTO_LOG_STOP[] = "arrêt demandé : ombrix-auto s'arrête\n";
// Written by the forked child when execv fails, just before it exits with 127.
inline constexpr char AUTO_LOG_RUN_FAILED[] = "ombrix-auto : lancement de %s impossible\n";

} // namespace ombrix::autoprog
