// A file descriptor with one owner: closed when the owner goes, whatever the
// path out of the function.
#pragma once

namespace ombrix::base {

class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one held (if any) and takes fd.
    void reset(int fd = -1);
    // Closes now, for a caller that must know: close() reports a delayed
    // write error. 0 when nothing was held.
    int close();

  private:
    int fd_ = -1;
};

} // namespace ombrix::base
