// GPIO layer: pins, delays and a pin trace over interchangeable backends.
// Names differ from wiringPi's so the real library can be linked beside it.
#pragma once

#include <cstdint>
#include <string>

namespace ombrix::gpio {

enum { GPIO_LOW = 0, GPIO_HIGH = 1 };

// Chooses the backend (OMBRIX_GPIO), the clock (OMBRIX_GPIO_CLOCK) and the
// trace (OMBRIX_GPIO_TRACE). Returns 0, or -1 with the cause in gpio_error().
int gpio_setup();
// Returns 0, or -1 when the backend cannot drive that pin (cause in gpio_error()).
int gpio_mode_output(int pin);
// True when wiringPi pin has a line on the board's header, whatever the backend.
bool gpio_pin_on_board(int pin);
void gpio_write(int pin, int level);
void gpio_delay_ms(unsigned ms);
void gpio_delay_us(unsigned us);

// The board's model from its device tree, printable ASCII ("" without
// one); OMBRIX_DT_MODEL names another file to read instead (tests).
std::string board_model();

// True when no backend was asked for and no board was found.
bool gpio_simulated_by_default();
const std::string &gpio_error();

// Hands the pins back between commands, so that another ombrix process can
// drive them while this one waits (a backend with exclusive lines only).
void gpio_release();

// Brackets a pulse train: may raise scheduling priority and lock memory.
void gpio_realtime_begin();
void gpio_realtime_end();
// Whether that bracket locks the process's memory (the default): a process
// with many threads, each with its stack, would spend milliseconds locking
// them before every train, and could run the board out of memory.
void gpio_realtime_memory(bool lock);

// What a train's bracket obtained, checked after asking, not assumed.
struct gpio_grant {
    bool realtime = false; // SCHED_FIFO
    bool locked = false;   // mlockall
};
// How the delays wait. Under real-time priority nothing preempts a spin, so
// the last stretch before each deadline is spun past late wake-ups; without
// it a spinning task is preempted for whole scheduler slices on a busy
// machine, so it only sleeps, to absolute deadlines with a 1 ns timer slack.
enum gpio_wait { GPIO_WAIT_SLEEP, GPIO_WAIT_SPIN };
gpio_wait gpio_wait_for(const gpio_grant &grant);
// The grant of the current or last bracket, and the strategy in use now
// (sleeping outside a bracket).
gpio_grant gpio_realtime_granted();
gpio_wait gpio_current_wait();

// Time of the last gpio_write on the layer's clock, taken once the level is out.
int64_t gpio_last_write_ns();

// Test hooks, reachable from code only. The first replaces the request for
// real-time scheduling (its result is the grant; null restores the real
// one); the second makes each delay on the virtual clock end late_ns(i)
// late, i counting the delays since it was set (null: exact again).
void gpio_test_realtime_request(bool (*request)());
void gpio_test_lateness(int64_t (*late_ns)(long i));

// Nanoseconds since gpio_setup() on the layer's clock (virtual or monotonic).
int64_t gpio_now_ns();

// The pin whose pulses an .ook trace holds (the radio layer names its
// transmitter); a .vcd trace holds every pin.
void gpio_trace_ook_pin(int pin);

// Writes the trace, if one was asked for; runs at exit after gpio_setup().
void gpio_finish();

} // namespace ombrix::gpio
