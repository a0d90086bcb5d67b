// The printed summary of the current shutter.
#include <cstdio>

#include "records/kinds.h"
#include "records/records.h"
#include "records/texts.h"

namespace ombrix::records {
using namespace ombrix::base;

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

void affiche_volet(const volet &v)
{
    std::fputs(SUM_BLANK, stdout);
    std::printf(SUM_NUMBER, v.n);
    std::printf(SUM_NAME, v.NOM_DU_VOLET.c_str());
    if (is_radio_kind(v.TYPE_VOLET)) {
        std::printf(SUM_ROLLING, v.ROLLING_CODE);
        std::printf(SUM_ADDRESS, v.ADRESSE_TELECOMMANDE);
    } else if (is_wired_kind(v.TYPE_VOLET)) {
        std::printf(SUM_PIN_UP, v.PIN_MONTE);
        std::printf(SUM_PIN_DOWN, v.PIN_DESCENTE);
    } else { // an unknown type shows its two fields as pins
        std::printf(SUM_PIN_UP, v.ADRESSE_TELECOMMANDE);
        std::printf(SUM_PIN_DOWN, v.ROLLING_CODE);
    }
    std::printf(SUM_TYPE, type_label(v.TYPE_VOLET));
    std::printf(SUM_SENSE, v.SENS_TELECOMMANDE == 0 ? LABEL_SENSE_NORMAL : LABEL_SENSE_INVERSE);
    std::printf(SUM_AUTO, auto_label(v.VALIDATION_PROG_AUTO));
    std::printf(SUM_PROG, v.TYPE_PROG == 0 ? LABEL_PROG_SUN : LABEL_PROG_ABSOLUTE);
    std::printf(SUM_SUN_MORNING, v.OFFSET_MN_SOLEIL_MATIN);
    std::printf(SUM_SUN_EVENING, v.OFFSET_MN_SOLEIL_SOIR);
    std::printf(SUM_ABS_MORNING, v.OFFSET_MN_ABSOLU_MATIN / 60, v.OFFSET_MN_ABSOLU_MATIN % 60);
    std::printf(SUM_ABS_EVENING, v.OFFSET_MN_ABSOLU_SOIR / 60, v.OFFSET_MN_ABSOLU_SOIR % 60);
}

} // namespace ombrix::records
