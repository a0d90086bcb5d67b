#include "base/fd.h"

#include <unistd.h>

namespace ombrix::base {

void unique_fd::reset(int fd)
{
    if (fd_ >= 0 && fd_ != fd)
        (void)::close(fd_);
    fd_ = fd;
}

int unique_fd::close()
{
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
}

} // namespace ombrix::base
