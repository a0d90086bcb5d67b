// The wiringPi library itself, for boards where it still works: its pin
// numbering, its writes and its own delays.
#include "gpio/backend.h"

#ifdef OMBRIX_HAVE_WIRINGPI

#include <wiringPi.h>

#include <cstdlib>

#include "gpio/texts.h"

namespace {

int wpi_open(std::string &err)
{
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
    pinMode(pin, OUTPUT);
    return 0;
}

void wpi_write(int pin, int level)
{
    if (wpi_to_bcm(pin) >= 0)
        digitalWrite(pin, level != 0 ? HIGH : LOW);
}

void wpi_close() {}
void wpi_delay_ms(unsigned ms) { delay(ms); }
void wpi_delay_us(unsigned us) { delayMicroseconds(us); }

} // namespace

const gpio_backend wiringpi_backend = {"wiringpi", wpi_open,     wpi_output,   wpi_write,
                                       wpi_close,  wpi_delay_ms, wpi_delay_us, nullptr};

#endif
