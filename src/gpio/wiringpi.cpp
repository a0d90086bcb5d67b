// The wiringPi library itself, only when asked for: its pin numbering, its
// writes and its own delays. It ends the process on a board it does not
// identify, so the board is checked first, as wiringPi would.
#include "gpio/backend.h"

#ifdef OMBRIX_HAVE_WIRINGPI

#include <wiringPi.h>

#include <atomic>
#include <cstdlib>

#include "gpio/texts.h"

namespace {

constexpr int PIN_COUNT = 32;
std::atomic<bool> outputs[PIN_COUNT]; // set to output by this process

int wpi_open(std::string &err)
{
    if (std::string problem = wiringpi_board_problem(); !problem.empty()) {
        err = strf(MSG_GPIO_WIRINGPI_BOARD, problem.c_str());
        return -1;
    }
    // Without this the library exits on a failed setup instead of returning.
    setenv("WIRINGPI_CODES", "1", 0);
    int rc = wiringPiSetup();
    if (rc == 0)
        return 0;
    err = strf(MSG_GPIO_WIRINGPI_FAILED, rc);
    return -1;
}

int wpi_output(int pin, std::string &err)
{
    if (wpi_to_bcm(pin) < 0) {
        err = bad_pin_cause(pin);
        return -1;
    }
    // Low before it becomes an output: the latch may still hold a high
    // level left by a command that was killed.
    digitalWrite(pin, LOW);
    pinMode(pin, OUTPUT);
    digitalWrite(pin, LOW);
    outputs[pin] = true;
    return 0;
}

void wpi_write(int pin, int level)
{
    if (wpi_to_bcm(pin) >= 0)
        digitalWrite(pin, level != 0 ? HIGH : LOW);
}

// A register write through the library's mapping: safe in a signal handler.
void wpi_all_low()
{
    for (int pin = 0; pin < PIN_COUNT; ++pin)
        if (outputs[pin])
            digitalWrite(pin, LOW);
}

void wpi_close() {}
void wpi_delay_ms(unsigned ms) { delay(ms); }
void wpi_delay_us(unsigned us) { delayMicroseconds(us); }

} // namespace

const gpio_backend wiringpi_backend = {"wiringpi",   wpi_open,  wpi_output,
                                       wpi_write,    wpi_close, wpi_delay_ms,
                                       wpi_delay_us, nullptr,   wpi_all_low};

#endif
