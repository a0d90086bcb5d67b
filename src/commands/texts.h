// Texts of the shutter commands. Users' scripts and tests compare these
// bytes exactly: blanks and spellings are deliberate.
#pragma once

// Shutter commands
inline constexpr char MSG_CMD_UP[] = "------------------------> Monter volet : %d\n";
inline constexpr char MSG_CMD_DOWN[] = "------------------------> Descendre volet : %d\n";
inline constexpr char MSG_CMD_STOP[] = "Stop\n";
inline constexpr char MSG_CMD_BAD_PIN[] =
    "Commande non envoyée au volet %d : la broche %d ne peut pas être mise en sortie (%s)\n";
