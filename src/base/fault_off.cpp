// The power-cut hook of the installed programs: no environment variable
// can stop them.
#include "base/base.h"

namespace ombrix::base {

void fault_point(const char *) {}

bool fault_points_armed() { return false; }

} // namespace ombrix::base
