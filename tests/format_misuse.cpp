// Compiled, never linked, by cmake/format_misuse.cmake: each case but
// OMBRIX_RIGHT hands a text the wrong arguments, which must not build.
#include "base/base.h"
#include "hub/hub.h"
#include "hub/texts.h"

using namespace ombrix::base;
using namespace ombrix::hub;

void misuse()
{
#if defined(OMBRIX_RIGHT)
    strf(HUB_ERR_PORT, "f", 0LL);
    hub_log(HUB_LOG_ORDER, 1, HUB_WORD_UP);
#elif defined(OMBRIX_WRONG_TYPE)
    strf(HUB_ERR_PORT, "f", "x");
#elif defined(OMBRIX_TOO_FEW)
    strf(HUB_ERR_SHUTTER_TWICE, "f", "1", "2");
#elif defined(OMBRIX_TOO_MANY)
    strf(HUB_REJ_UNKNOWN, 3, 4);
#elif defined(OMBRIX_WRONG_LOG)
    hub_log(HUB_LOG_ORDER, HUB_WORD_UP);
#endif
}
