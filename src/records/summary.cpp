// The printed summary of the current shutter.
#include <cstdio>

#include "records/kinds.h"
#include "records/records.h"
#include "records/texts.h"

namespace {

const char *type_label(int32_t type)
{
    const shutter_kind *k = kind_of(type);
    return k != nullptr ? k->label : LABEL_TYPE_UNKNOWN;
}

const char *auto_label(int32_t level)
{
    // The range test guards the index into the four labels: parse_settings accepts any 32-bit
    // level, so -1 or 4 can arrive here and gets the error label.
    return level >= 0 && level <= 3 ? LABEL_AUTO[level] : LABEL_AUTO_ERROR;
}

} // namespace

// Prints from the current-shutter globals, so they must be loaded first, as lire_volet does; n is
// only shown and selects nothing.
void affiche_volet(int n)
{
    std::fputs(SUM_BLANK, stdout);
    std::printf(SUM_NUMBER, n);
    std::printf(SUM_NAME, NOM_DU_VOLET);
    // An unknown type shows its two fields as pins.
    if (is_radio_kind(TYPE_VOLET)) {
        std::printf(SUM_ROLLING, ROLLING_CODE);
        std::printf(SUM_ADDRESS, ADRESSE_TELECOMMANDE);
    } else {
        std::printf(SUM_PIN_UP, ADRESSE_TELECOMMANDE);
        std::printf(SUM_PIN_DOWN, ROLLING_CODE);
    }
    std::printf(SUM_TYPE, type_label(TYPE_VOLET));
    // Any nonzero sense counts as inverse, not just 1.
    std::printf(SUM_SENSE, SENS_TELECOMMANDE == 0 ? LABEL_SENSE_NORMAL : LABEL_SENSE_INVERSE);
    std::printf(SUM_AUTO, auto_label(VALIDATION_PROG_AUTO));
    std::printf(SUM_PROG, TYPE_PROG == 0 ? LABEL_PROG_SUN : LABEL_PROG_ABSOLUTE);
    std::printf(SUM_SUN_MORNING, OFFSET_MN_SOLEIL_MATIN);
    std::printf(SUM_SUN_EVENING, OFFSET_MN_SOLEIL_SOIR);
    // Minutes after midnight split into hours and minutes: 450 gives 7 and 30.
    std::printf(SUM_ABS_MORNING, OFFSET_MN_ABSOLU_MATIN / 60, OFFSET_MN_ABSOLU_MATIN % 60);
    std::printf(SUM_ABS_EVENING, OFFSET_MN_ABSOLU_SOIR / 60, OFFSET_MN_ABSOLU_SOIR % 60);
}
