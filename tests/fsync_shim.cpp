// Preloaded into the program by the durability tests: logs every flush, write at an offset,
// rename and removal (by path or relative to a directory) to $FSYNC_SHIM_LOG, one line per call,
// then does the call. Built without sanitizers so it can sit in front of any build.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void log_line(const char *what, const char *a, const char *b)
{
    const char *path = std::getenv("FSYNC_SHIM_LOG");
    if (path == nullptr)
        return;
    char line[8192];
    int n = std::snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
    if (n <= 0 || size_t(n) >= sizeof line)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!write(fd, line, size_t(n));
    close(fd);
}

void log_fd(const char *what, int fd)
{
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    target[len > 0 ? len : 0] = '\0';
    log_line(what, target, nullptr);
}

// The path a name relative to a directory descriptor stands for.
void at_path(int dirfd, const char *name, char *out, size_t size)
{
    if (name[0] == '/' || dirfd == AT_FDCWD) {
        std::snprintf(out, size, "%s", name);
        return;
    }
    char link[64], dir[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t len = readlink(link, dir, sizeof dir - 1);
    dir[len > 0 ? len : 0] = '\0';
    if (std::snprintf(out, size, "%s/%s", dir, name) >= int(size))
        out[0] = '\0';
}

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int fsync(int fd)
{
    log_fd("fsync", fd);
    return next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd)
{
    log_fd("fsync", fd);
    return next<int (*)(int)>("fdatasync")(fd);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at)
{
    log_fd("write", fd);
    return next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite")(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t at)
{
    log_fd("write", fd);
    return next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64")(fd, buf, n, at);
}

int rename(const char *from, const char *to)
{
    int rc = next<int (*)(const char *, const char *)>("rename")(from, to);
    if (rc == 0)
        log_line("rename", from, to);
    return rc;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    char a[4096], b[4096];
    at_path(from_dir, from, a, sizeof a);
    at_path(to_dir, to, b, sizeof b);
    int rc =
        next<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir, to);
    if (rc == 0)
        log_line("rename", a, b);
    return rc;
}

int unlinkat(int dirfd, const char *path, int flags)
{
    char a[4096];
    at_path(dirfd, path, a, sizeof a);
    int rc = next<int (*)(int, const char *, int)>("unlinkat")(dirfd, path, flags);
    if (rc == 0)
        log_line("unlink", a, nullptr);
    return rc;
}

int unlink(const char *path)
{
    int rc = next<int (*)(const char *)>("unlink")(path);
    if (rc == 0)
        log_line("unlink", path, nullptr);
    return rc;
}

int remove(const char *path)
{
    int rc = next<int (*)(const char *)>("remove")(path);
    if (rc == 0)
        log_line("unlink", path, nullptr);
    return rc;
}
}
