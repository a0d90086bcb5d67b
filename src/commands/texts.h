// Texts of the shutter commands. Users' scripts and tests compare these
// bytes exactly: blanks and spellings are deliberate.
#pragma once

namespace ombrix::commands {

// Shutter commands
inline constexpr char MSG_CMD_UP[] = "------------------------> Monter volet : %d\n";
inline constexpr char MSG_CMD_DOWN[] = "------------------------> Descendre volet : %d\n";
inline constexpr char MSG_CMD_STOP[] = "Stop\n";
inline constexpr char MSG_CMD_BAD_PIN[] =
    "Commande non envoyée au volet %d : la broche %d ne peut pas être mise en sortie (%s)\n";
// Standard error, when the extra repeats of a train ran out.
inline constexpr char MSG_CMD_TIMING_SHORT[] =
    "Volet %d : impulsions radio trop irrégulières, %d trame(s) sur %d dans la tolérance de "
    "±%u %% (carte trop chargée ou sans priorité temps réel : lancez ombrix-verif)\n";
// command_cause() of a command the shutter's kind does not have.
inline constexpr char MSG_CMD_NOT_FOR_KIND[] =
    "Volet %d : commande sans objet pour ce type de volet (%d), rien n'est envoyé\n";

} // namespace ombrix::commands
