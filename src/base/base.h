// The bottom of the tree: what every layer may use. Includes nothing of ombrix.
#pragma once

#include <string>

namespace ombrix::base {

// printf into a string.
std::string strf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Power-cut hook of the tests. Declared here, defined twice: the test build
// of the program (ombrix-faults) and the test binary link fault.cpp, where
// OMBRIX_FAULT=name kills the process with SIGKILL when it reaches the point
// of that name, OMBRIX_FAULT=name:K at its K-th hit in the process, and
// name:K:stop stops it there instead (SIGSTOP) for a test to act at that
// point, name:K:hang stops the calling thread alone, for good; every
// installed program links fault_off.cpp, where it does nothing.
void fault_point(const char *name);
// True when a fault is armed: lets a hot path skip the hook entirely.
bool fault_points_armed();

} // namespace ombrix::base
