// A tiny filesystem for fault tests, mounted over a directory: filled up or
// remounted read-only. Needs root; otherwise `why` says what is missing.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

struct tiny_fs {
    std::string dir;
    bool mounted = false;
    std::string why;

    explicit tiny_fs(const std::string &d) : dir(d)
    {
        if (geteuid() != 0) {
            why = "un tmpfs de test ne se monte qu'en root";
            return;
        }
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=64") !=
            0) {
            why = std::string("montage tmpfs impossible : ") + std::strerror(errno);
            return;
        }
        mounted = true;
    }
    ~tiny_fs()
    {
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
    }
    // Takes every free block.
    void fill() const
    {
        int fd = open((dir + ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0)
            ;
        // A last partial page may still be free.
        while (write(fd, "f", 1) > 0)
            ;
        close(fd);
    }
    bool read_only() const
    {
        return mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                     "size=64k,nr_inodes=64") == 0;
    }
    // Back to a writable filesystem with room, as after the user mends it.
    bool recover() const
    {
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                  "size=64k,nr_inodes=64") != 0)
            return false;
        return unlink((dir + ".filler").c_str()) == 0 || errno == ENOENT;
    }
};
