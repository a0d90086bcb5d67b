// The two file capabilities an installed ombrix may carry (cap_sys_nice and
// cap_ipc_lock, permitted only): kept out of the effective set except while
// a pulse train is being sent, so that nothing else the program does ever
// runs with them.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "gpio/backend.h"

namespace ombrix::gpio {
using namespace ombrix::base;

namespace {

constexpr uint32_t TRAIN_CAPS = (1u << CAP_SYS_NICE) | (1u << CAP_IPC_LOCK); // both below 32

bool get_caps(__user_cap_header_struct &h, __user_cap_data_struct (&d)[2])
{
    h = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &h, d) == 0;
}

bool set_effective(bool raised)
{
    __user_cap_header_struct h;
    __user_cap_data_struct d[2];
    if (!get_caps(h, d))
        return false;
    uint32_t wanted = raised ? d[0].permitted & TRAIN_CAPS : 0;
    if ((d[0].effective & TRAIN_CAPS) == wanted)
        return true;
    d[0].effective = (d[0].effective & ~TRAIN_CAPS) | wanted;
    return syscall(SYS_capset, &h, d) == 0;
}

} // namespace

void train_caps_lower() { set_effective(false); }

bool train_caps_raise()
{
    __user_cap_header_struct h;
    __user_cap_data_struct d[2];
    if (!get_caps(h, d) || (d[0].permitted & TRAIN_CAPS) == 0)
        return false;
    return set_effective(true);
}

bool train_cap_effective(int cap)
{
    __user_cap_header_struct h;
    __user_cap_data_struct d[2];
    return cap >= 0 && cap < 32 && get_caps(h, d) && (d[0].effective >> cap & 1u) != 0;
}

} // namespace ombrix::gpio
