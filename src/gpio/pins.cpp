// wiringPi numbering and the choice of a GPIO chip, shared by the real
// backends and kept free of any library so that it can be tested anywhere.
#include <cstring>

#include "gpio/backend.h"
#include "gpio/texts.h"

namespace ombrix::gpio {
using namespace ombrix::base;

namespace {

// clang-format off
// wiringPi pin -> BCM line (40-pin header; -1: no such pin on current boards)
constexpr int WPI_TO_BCM[] = {
    17, 18, 27, 22, 23, 24, 25,  4,   // 0-7
     2,  3,  8,  7, 10,  9, 11, 14,   // 8-15
    15, -1, -1, -1, -1,  5,  6, 13,   // 16-23 (17-20 were the P5 header)
    19, 26, 12, 16, 20, 21,  0,  1,   // 24-31
};
// clang-format on

constexpr const char *PI_CONTROLLERS[] = {
    "pinctrl-bcm2835", // Pi 1, 2, 3, Zero
    "pinctrl-bcm2711", // Pi 4, 400
    "pinctrl-rp1",     // Pi 5: the header sits on the RP1, not on the SoC
};

} // namespace

int wpi_to_bcm(int pin)
{
    if (pin < 0 || pin >= int(sizeof WPI_TO_BCM / sizeof WPI_TO_BCM[0]))
        return -1;
    return WPI_TO_BCM[pin];
}

bool gpio_pin_on_board(int pin) { return wpi_to_bcm(pin) >= 0; }

std::string bad_pin_cause(int pin) { return strf(MSG_GPIO_BAD_PIN, pin); }

bool is_pi_controller(const std::string &label)
{
    for (const char *c : PI_CONTROLLERS)
        if (label == c)
            return true;
    return false;
}

int choose_chip(const std::vector<gpio_chip_desc> &chips, const std::string &wanted)
{
    for (size_t i = 0; i < chips.size(); ++i) {
        const gpio_chip_desc &c = chips[i];
        if (wanted.empty() ? is_pi_controller(c.label)
                           : (wanted == c.label || wanted == c.name || wanted == c.path))
            return int(i);
    }
    return -1;
}

const char *default_backend(const std::vector<gpio_chip_desc> &chips, const std::string &wanted,
                            bool have_gpiod, bool on_pi)
{
    // Naming a chip asks for gpiod, even one that is missing: its error then says so.
    if (have_gpiod && (!wanted.empty() || choose_chip(chips, wanted) >= 0))
        return "gpiod";
    // Simulating on a real board would advance counters and send nothing.
    return on_pi ? nullptr : "sim";
}

} // namespace ombrix::gpio
