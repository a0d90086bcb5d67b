// Linux GPIO character device through libgpiod (1.6 API, or 2.x when the
// build finds it). wiringPi pin numbers are mapped to BCM lines of the
// chosen chip; each line is requested as an output, low, on first use (a
// line left high by a command that was killed goes low there) and handed
// back after each command.
#include "gpio/backend.h"

#ifdef OMBRIX_HAVE_GPIOD

#include <dirent.h>
#include <gpiod.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "gpio/texts.h"

namespace ombrix::gpio {
using namespace ombrix::base;

namespace {

constexpr const char *CONSUMER = "ombrix";
constexpr int PIN_COUNT = 32;

#ifdef OMBRIX_GPIOD_V2
using line_handle = gpiod_line_request *;
#else
using line_handle = gpiod_line *;
#endif

struct chip_closer {
    void operator()(gpiod_chip *c) const { gpiod_chip_close(c); }
};
using chip_handle = std::unique_ptr<gpiod_chip, chip_closer>;

// Another ombrix hands a line back after each command (commands take turns
// on the configuration directory's lock), so a line it holds is waited for.
constexpr unsigned BUSY_RETRY_US = 2000;
constexpr unsigned BUSY_LIMIT_US = 60000000;

std::string read_line_of(const std::string &path)
{
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

std::string real_path(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? buf : "";
}

// Label of a chip that does not open (no permission): the legacy sysfs
// entry of the same controller device still tells it.
std::string sysfs_label(const std::string &name)
{
    std::string dev = real_path("/sys/bus/gpio/devices/" + name);
    if (dev.empty())
        return "";
    std::string parent = dev.substr(0, dev.rfind('/'));
    DIR *d = opendir("/sys/class/gpio");
    if (d == nullptr)
        return "";
    std::string label;
    while (dirent *e = readdir(d)) {
        std::string entry = std::string("/sys/class/gpio/") + e->d_name;
        if (std::strncmp(e->d_name, "gpiochip", 8) == 0 && real_path(entry + "/device") == parent) {
            label = read_line_of(entry + "/label");
            break;
        }
    }
    closedir(d);
    return label;
}

std::string label_of(gpiod_chip *c, unsigned *num_lines)
{
#ifdef OMBRIX_GPIOD_V2
    gpiod_chip_info *info = gpiod_chip_get_info(c);
    if (info == nullptr)
        return "";
    std::string label = gpiod_chip_info_get_label(info);
    *num_lines = unsigned(gpiod_chip_info_get_num_lines(info));
    gpiod_chip_info_free(info);
    return label;
#else
    *num_lines = gpiod_chip_num_lines(c);
    return gpiod_chip_label(c);
#endif
}

std::string describe(const gpio_chip_desc &c)
{
    return c.label.empty() ? c.path : c.label + " (" + c.path + ")";
}

std::string open_error(const gpio_chip_desc &c, int err)
{
    if (err == EACCES || err == EPERM)
        return strf(MSG_GPIO_DENIED, describe(c).c_str());
    return strf(MSG_GPIO_OPEN_FAILED, describe(c).c_str(), std::strerror(err));
}

std::string consumer_of(gpiod_chip *chip, unsigned offset)
{
    std::string who;
#ifdef OMBRIX_GPIOD_V2
    if (gpiod_line_info *info = gpiod_chip_get_line_info(chip, offset)) {
        if (const char *c = gpiod_line_info_get_consumer(info))
            who = c;
        gpiod_line_info_free(info);
    }
#else
    gpiod_line *line = gpiod_chip_get_line(chip, offset);
    if (line != nullptr && gpiod_line_update(line) == 0 && gpiod_line_consumer(line) != nullptr)
        who = gpiod_line_consumer(line);
#endif
    return who.empty() ? "?" : who;
}

#ifdef OMBRIX_GPIOD_V2
line_handle request_output(gpiod_chip *chip, unsigned offset, bool pull_down)
{
    gpiod_line_settings *settings = gpiod_line_settings_new();
    gpiod_line_config *config = gpiod_line_config_new();
    gpiod_request_config *req = gpiod_request_config_new();
    line_handle h = nullptr;
    if (settings != nullptr && config != nullptr && req != nullptr &&
        gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_OUTPUT) == 0 &&
        gpiod_line_settings_set_output_value(settings, GPIOD_LINE_VALUE_INACTIVE) == 0 &&
        (!pull_down || gpiod_line_settings_set_bias(settings, GPIOD_LINE_BIAS_PULL_DOWN) == 0) &&
        gpiod_line_config_add_line_settings(config, &offset, 1, settings) == 0) {
        gpiod_request_config_set_consumer(req, CONSUMER);
        h = gpiod_chip_request_lines(chip, req, config);
    }
    int err = errno;
    gpiod_request_config_free(req);
    gpiod_line_config_free(config);
    gpiod_line_settings_free(settings);
    errno = err;
    return h;
}
#else
line_handle request_output(gpiod_chip *chip, unsigned offset, bool pull_down)
{
    gpiod_line *line = gpiod_chip_get_line(chip, offset);
    int flags = pull_down ? GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN : 0;
    if (line == nullptr || gpiod_line_request_output_flags(line, CONSUMER, flags, 0) != 0)
        return nullptr;
    return line;
}
#endif

// The pin controller makes a released line an input: the pull-down keeps
// the transmitter and the shutters' inputs low once ombrix has ended.
// Kernels before 5.5 know no bias; their lines are requested without it.
line_handle request_low_output(gpiod_chip *chip, unsigned offset)
{
    line_handle h = request_output(chip, offset, true);
    if (h == nullptr && errno == EINVAL)
        h = request_output(chip, offset, false);
    return h;
}

// The line as an output, waiting while another ombrix process has it;
// errno tells why when it cannot be had.
line_handle acquire(gpiod_chip *chip, unsigned offset)
{
    for (unsigned waited = 0;; waited += BUSY_RETRY_US) {
        line_handle h = request_low_output(chip, offset);
        int e = errno;
        if (h != nullptr || e != EBUSY || waited >= BUSY_LIMIT_US ||
            consumer_of(chip, offset) != CONSUMER) {
            errno = e;
            return h;
        }
        usleep(BUSY_RETRY_US);
    }
}

// The chip and the lines this process requested, each handed back on
// release() and all of them with the chip when the object goes.
class gpiod_pins : public gpio_backend {
  public:
    ~gpiod_pins() override { release(); }
    int open(std::string &err) override;
    int output(int pin, std::string &err) override;
    void write(int pin, int level) override;
    void release() override;
    void all_low() override;

  private:
    chip_handle chip_;
    std::string chip_desc_; // "pinctrl-bcm2835 (/dev/gpiochip0)"
    unsigned chip_lines_ = 0;
    // Atomic: the signal handler reads them (all_low).
    std::atomic<line_handle> lines_[PIN_COUNT] = {};
    bool ours_[PIN_COUNT] = {}; // set to output by this process, held or not
};

int gpiod_pins::open(std::string &err)
{
    const char *env = std::getenv("OMBRIX_GPIO_CHIP");
    std::string wanted = env != nullptr ? env : "";
    std::vector<gpio_chip_desc> chips = list_chips();
    int i = choose_chip(chips, wanted);
    if (i < 0 && !wanted.empty() && wanted[0] == '/') { // a udev symlink, say
        chips.push_back({wanted, wanted.substr(wanted.rfind('/') + 1), "", 0});
        i = int(chips.size()) - 1;
    }
    if (i < 0) {
        err = wanted.empty() ? std::string(MSG_GPIO_NO_CHIP)
                             : strf(MSG_GPIO_CHIP_NOT_FOUND, wanted.c_str());
        return -1;
    }
    const gpio_chip_desc &c = chips[size_t(i)];
    chip_.reset(gpiod_chip_open(c.path.c_str()));
    if (!chip_) {
        err = open_error(c, errno);
        return -1;
    }
    label_of(chip_.get(), &chip_lines_);
    chip_desc_ = describe(c);
    return 0;
}

int gpiod_pins::output(int pin, std::string &err)
{
    int bcm = wpi_to_bcm(pin);
    if (bcm < 0) {
        err = bad_pin_cause(pin);
        return -1;
    }
    if (lines_[pin] != nullptr)
        return 0;
    if (unsigned(bcm) >= chip_lines_) {
        err = strf(MSG_GPIO_NO_LINE, chip_desc_.c_str(), chip_lines_, bcm, pin);
        return -1;
    }
    lines_[pin] = acquire(chip_.get(), unsigned(bcm));
    ours_[pin] = lines_[pin] != nullptr;
    if (ours_[pin])
        return 0;
    int e = errno;
    if (e == EBUSY)
        err = strf(MSG_GPIO_LINE_BUSY, bcm, pin, chip_desc_.c_str(),
                   consumer_of(chip_.get(), unsigned(bcm)).c_str());
    else if (e == EACCES || e == EPERM)
        err = strf(MSG_GPIO_DENIED, chip_desc_.c_str());
    else
        err = strf(MSG_GPIO_LINE_FAILED, bcm, pin, chip_desc_.c_str(), std::strerror(e));
    return -1;
}

// Pins that were never set to output are left alone, as the line is not ours.
void gpiod_pins::write(int pin, int level)
{
    if (pin < 0 || pin >= PIN_COUNT || !ours_[pin])
        return;
    if (lines_[pin] == nullptr &&
        (lines_[pin] = acquire(chip_.get(), unsigned(wpi_to_bcm(pin)))) == nullptr)
        return;
#ifdef OMBRIX_GPIOD_V2
    gpiod_line_request_set_value(lines_[pin], unsigned(wpi_to_bcm(pin)),
                                 level != 0 ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE);
#else
    gpiod_line_set_value(lines_[pin], level != 0);
#endif
}

void set_low(line_handle h, int pin)
{
#ifdef OMBRIX_GPIOD_V2
    gpiod_line_request_set_value(h, unsigned(wpi_to_bcm(pin)), GPIOD_LINE_VALUE_INACTIVE);
#else
    (void)pin;
    gpiod_line_set_value(h, 0);
#endif
}

// Out of the table first, so that a signal handler never sees a handle
// being freed.
void gpiod_pins::release()
{
    for (auto &slot : lines_) {
        line_handle h = slot.exchange(nullptr);
        if (h == nullptr)
            continue;
#ifdef OMBRIX_GPIOD_V2
        gpiod_line_request_release(h);
#else
        gpiod_line_release(h);
#endif
    }
}

// Setting a value, in both library versions, is an ioctl on the request's
// descriptor with data on the stack: safe in a signal handler.
void gpiod_pins::all_low()
{
    for (int pin = 0; pin < PIN_COUNT; ++pin)
        if (line_handle h = lines_[pin].load())
            set_low(h, pin);
}

std::vector<gpio_chip_desc> scan_chips()
{
    std::vector<gpio_chip_desc> chips;
    DIR *d = opendir("/dev");
    if (d == nullptr)
        return chips;
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "gpiochip", 8) == 0)
            chips.push_back({std::string("/dev/") + e->d_name, e->d_name, "", 0});
    closedir(d);
    // gpiochip2 before gpiochip10
    std::sort(chips.begin(), chips.end(), [](const gpio_chip_desc &a, const gpio_chip_desc &b) {
        return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    for (gpio_chip_desc &c : chips) {
        if (gpiod_chip *h = gpiod_chip_open(c.path.c_str())) {
            unsigned n = 0;
            c.label = label_of(h, &n);
            gpiod_chip_close(h);
        } else {
            c.open_errno = errno;
            c.label = sysfs_label(c.name);
        }
    }
    return chips;
}

} // namespace

// The default detection and the set-up both look: the chips are opened once.
std::vector<gpio_chip_desc> list_chips()
{
    static const std::vector<gpio_chip_desc> chips = scan_chips();
    return chips;
}

std::unique_ptr<gpio_backend> make_gpiod_backend() { return std::make_unique<gpiod_pins>(); }

} // namespace ombrix::gpio

#else

namespace ombrix::gpio {

std::vector<gpio_chip_desc> list_chips() { return {}; }

std::unique_ptr<gpio_backend> make_gpiod_backend() { return nullptr; }

} // namespace ombrix::gpio

#endif
