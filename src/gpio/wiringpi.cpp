// The wiringPi library itself, only when asked for: its pin numbering, its
// writes and its own delays. It ends the process on a board it does not
// identify, so the board is checked first, as wiringPi would.
#include "gpio/backend.h"

#ifdef OMBRIX_HAVE_WIRINGPI

#include <wiringPi.h>

#include <atomic>
#include <cstdlib>

#include "gpio/texts.h"

namespace ombrix::gpio {
using namespace ombrix::base;

namespace {

constexpr int PIN_COUNT = 32;

class wiringpi_pins : public gpio_backend {
  public:
    int open(std::string &err) override;
    int output(int pin, std::string &err) override;
    void write(int pin, int level) override
    {
        if (wpi_to_bcm(pin) >= 0)
            digitalWrite(pin, level != 0 ? HIGH : LOW);
    }
    bool delays() const override { return true; }
    void delay_ms(unsigned ms) override { delay(ms); }
    void delay_us(unsigned us) override { delayMicroseconds(us); }
    void all_low() override;

  private:
    std::atomic<bool> outputs_[PIN_COUNT] = {}; // set to output by this process
};

int wiringpi_pins::open(std::string &err)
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

int wiringpi_pins::output(int pin, std::string &err)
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
    outputs_[pin] = true;
    return 0;
}

// A register write through the library's mapping: safe in a signal handler.
void wiringpi_pins::all_low()
{
    for (int pin = 0; pin < PIN_COUNT; ++pin)
        if (outputs_[pin])
            digitalWrite(pin, LOW);
}

} // namespace

std::unique_ptr<gpio_backend> make_wiringpi_backend() { return std::make_unique<wiringpi_pins>(); }

} // namespace ombrix::gpio

#else

namespace ombrix::gpio {

std::unique_ptr<gpio_backend> make_wiringpi_backend() { return nullptr; }

} // namespace ombrix::gpio

#endif
