// Texts that more than one layer or program prints. Users' scripts and tests
// compare these bytes exactly: blanks and spellings are deliberate.
#pragma once

namespace ombrix::base {

// The configuration directory (every program of the family)
inline constexpr char MSG_NO_DIR[] =
    "Le repertoire %s doit exister. Ce repertoire contiendra tous les fichiers de config des "
    "volets\n";

// GPIO set-up (standard error), by the programs that drive pins
inline constexpr char MSG_GPIO_SIMULATED[] =
    "ombrix : aucune carte GPIO détectée, les broches sont simulées\n";
inline constexpr char MSG_GPIO_SETUP_FAILED[] = "ombrix : GPIO indisponible : %s\n";

} // namespace ombrix::base
