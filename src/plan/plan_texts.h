// Every text of the plan: the movements, their rules and the notes of a day.
// ombrix-auto prints them in its table, crontab and log; ombrix-hub shows
// the next movement.
#pragma once

namespace ombrix::plan {

// Movements and rules
inline constexpr char PLAN_MOVE_UP[] = "montée";
inline constexpr char PLAN_MOVE_DOWN[] = "descente";
inline constexpr char PLAN_RULE_SUNRISE[] = "lever du soleil";
inline constexpr char PLAN_RULE_SUNSET[] = "coucher du soleil";
inline constexpr char PLAN_RULE_OFFSET[] = " %+d min";
inline constexpr char PLAN_RULE_ABSOLUTE[] = "heure fixe %02u:%02u";

// Notes of a plan, one line each ("volet N (nom) : ...")
inline constexpr char PLAN_NOTE_SHUTTER[] = "volet %d (%s) : ";
inline constexpr char PLAN_NOTE_NONE[] = "pas d'automatisation autorisée";
inline constexpr char PLAN_NOTE_BAD_LEVEL[] = "code d'automatisation %d inconnu, aucun mouvement";
inline constexpr char PLAN_NOTE_POLAR_DAY[] =
    "jour polaire, le soleil ne se couche pas : aucun mouvement fonction du soleil";
inline constexpr char PLAN_NOTE_POLAR_NIGHT[] =
    "nuit polaire, le soleil ne se lève pas : aucun mouvement fonction du soleil";
inline constexpr char PLAN_NOTE_NO_SUNRISE[] = "pas de lever du soleil ce jour : pas de montée";
inline constexpr char PLAN_NOTE_NO_SUNSET[] = "pas de coucher du soleil ce jour : pas de descente";
inline constexpr char PLAN_NOTE_BAD_OFFSET[] =
    "décalage de %s de %d min hors limites (moins d'un jour, ±1439) : mouvement ignoré";
inline constexpr char PLAN_NOTE_BAD_ABSOLUTE[] =
    "heure absolue de %s invalide (%u minutes après 00:00) : mouvement ignoré";

// The next movement of a shutter, as the hub shows it
inline constexpr char PLAN_NEXT_LINE[] = "Prochain : %s à %s, %s";
inline constexpr char PLAN_NEXT_LINE_TOMORROW[] = "Prochain : %s demain à %s, %s";
inline constexpr char PLAN_NEXT_LINE_DATE[] = "Prochain : %s le %s à %s, %s";

} // namespace ombrix::plan
