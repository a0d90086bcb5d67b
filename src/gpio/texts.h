// Causes of a failed GPIO set-up or pin, returned in pins::error() for the
// callers to print. Each names the fix.
#pragma once

namespace ombrix::gpio {

// Printf patterns in French, which the GPIO code fills through strf() into the err string a failed
// call hands back. The conversions are a contract with the callers: each %s, %d or %u must get an
// argument of its own type, in the order written. A literal percent sign added to a pattern would
// have to be doubled. Being inline constexpr, each array is a single object however many sources
// include it.
inline constexpr char MSG_GPIO_UNKNOWN_BACKEND[] =
    "OMBRIX_GPIO=%s inconnu ou non disponible dans cette version (valeurs : sim, gpiod, wiringpi)";
inline constexpr char MSG_GPIO_UNKNOWN_CLOCK[] =
    "OMBRIX_GPIO_CLOCK=%s inconnu (valeurs : real, virtual)";

// The ranges repeat the table in pins.cpp, where pins 17 to 20 hold -1 and the last index is 31.
// Change both together.
inline constexpr char MSG_GPIO_BAD_PIN[] =
    "la broche wiringPi %d n'existe pas, numéros valides : 0 à 16 et 21 à 31";
// Takes no argument. The three labels are those of PI_CONTROLLERS in pins.cpp, so a controller
// added there belongs here too.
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
// Arguments in order: chip, unsigned line count, GPIO line, wiringPi pin. The last two are easily
// swapped, as both are integers: wiringPi pin 1 is GPIO18, not the reverse.
inline constexpr char MSG_GPIO_NO_LINE[] =
    "la puce %s n'a que %u lignes, pas de GPIO%d pour la broche wiringPi %d ; nommez une autre "
    "puce avec OMBRIX_GPIO_CHIP";
inline constexpr char MSG_GPIO_LINE_BUSY[] =
    "GPIO%d (broche wiringPi %d) de %s est déjà pris par « %s » ; arrêtez ce programme ou "
    "retirez la ligne de son overlay";
inline constexpr char MSG_GPIO_LINE_FAILED[] =
    "GPIO%d (broche wiringPi %d) de %s ne passe pas en sortie : %s";
// The code is the non-zero result of wiringPiSetup(), which wpi_open() passes on unchanged.
inline constexpr char MSG_GPIO_WIRINGPI_FAILED[] =
    "wiringPiSetup a échoué (code %d) ; ajoutez l'utilisateur au groupe gpio ou essayez "
    "OMBRIX_GPIO=gpiod";
// A Raspberry Pi (its device tree says so) whose pins cannot be driven.
inline constexpr char MSG_GPIO_PI_NO_CONTROLLER[] =
    "%s : aucun contrôleur GPIO de la carte trouvé (pinctrl-bcm2835, pinctrl-bcm2711 ou "
    "pinctrl-rp1 dans /dev/gpiochip*) ; vérifiez le noyau et /dev (gpiodetect), nommez la puce "
    "avec OMBRIX_GPIO_CHIP ou simulez avec OMBRIX_GPIO=sim";
inline constexpr char MSG_GPIO_PI_NO_GPIOD[] =
    "%s : cette version d'ombrix est construite sans libgpiod ; reconstruisez-la avec libgpiod "
    "(paquet libgpiod-dev) ou simulez avec OMBRIX_GPIO=sim";

// More pins objects set up at once than the exit guard can keep.
inline constexpr char MSG_GPIO_TOO_MANY[] =
    "trop de jeux de broches ouverts à la fois dans ce processus (%d au plus)";

inline constexpr char MSG_GPIO_GUARD_FULL[] =
    "trop de lignes GPIO tenues à la fois dans ce processus (%d au plus)";

// wiringPi asked for on a board it would not identify (it would end ombrix).
inline constexpr char MSG_GPIO_WIRINGPI_BOARD[] =
    "wiringPi n'identifierait pas cette carte (%s) et arrêterait ombrix ; utilisez le backend "
    "gpiod (OMBRIX_GPIO=gpiod ou sans valeur)";
inline constexpr char MSG_WPI_NOT_A_PI[] = "le device tree la nomme « %s », pas Raspberry Pi";
inline constexpr char MSG_WPI_NOT_A_PI_UNKNOWN[] =
    "pas de modèle Raspberry Pi dans /proc/device-tree/model";
inline constexpr char MSG_WPI_NO_REVISION[] =
    "pas de code de révision dans /proc/device-tree/system/linux,revision ni de ligne Revision "
    "dans /proc/cpuinfo";
inline constexpr char MSG_WPI_BAD_REVISION[] = "code de révision « %s » illisible";

} // namespace ombrix::gpio
