// Texts of the command front end. Users' scripts and tests compare these
// bytes exactly: blanks and spellings are deliberate.
#pragma once

namespace ombrix::app {

// Start-up
inline constexpr char MSG_USAGE[] =
    "syntaxe  ombrix (numero de volet) ( up/down/stop/init/del/disp) : Les 2 arguments sont "
    "obligatoires\n";
inline constexpr char MSG_BAD_NUMBER[] = "Le numero de volet doit etre un entier positif\n";

} // namespace ombrix::app
