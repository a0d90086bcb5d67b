// GPIO layer: pins, delays and a pin trace over interchangeable backends.
// Names differ from wiringPi's so the real library can be linked beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ombrix::gpio {

enum { GPIO_LOW = 0, GPIO_HIGH = 1 };

// True when wiringPi pin has a line on the board's header, whatever the backend.
bool gpio_pin_on_board(int pin);

// The board's model from its device tree, printable ASCII ("" without
// one); OMBRIX_DT_MODEL names another file to read instead (tests).
std::string board_model();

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

class gpio_backend;
using gpio_backend_maker = std::unique_ptr<gpio_backend> (*)();

// The pins of one program: the backend open (owning its lines), the clock,
// the bracket of the current train and the trace. Its owner (a program's
// main) passes it down to whatever drives a line; the exit guard reaches it
// through its registry while it is set up. Neither copied nor moved: the
// guard holds its address.
class pins {
  public:
    pins();
    pins(const pins &) = delete;
    pins &operator=(const pins &) = delete;
    ~pins(); // finish()

    // Chooses the backend (OMBRIX_GPIO), the clock (OMBRIX_GPIO_CLOCK) and the
    // trace (OMBRIX_GPIO_TRACE). Returns 0, or -1 with the cause in error().
    int setup();
    // Returns 0, or -1 when the backend cannot drive that pin (cause in error()).
    int mode_output(int pin);
    void write(int pin, int level);
    void delay_ms(unsigned ms);
    void delay_us(unsigned us);

    // True when no backend was asked for and no board was found.
    bool simulated_by_default() const;
    const std::string &error() const;

    // Hands the pins back between commands, so that another ombrix process can
    // drive them while this one waits (a backend with exclusive lines only).
    void release();

    // Brackets a pulse train: may raise scheduling priority and lock memory.
    void realtime_begin();
    void realtime_end();
    // Whether that bracket locks the process's memory (the default): a process
    // with many threads, each with its stack, would spend milliseconds locking
    // them before every train, and could run the board out of memory.
    void realtime_memory(bool lock);
    // The grant of the current or last bracket, and the strategy in use now
    // (sleeping outside a bracket).
    gpio_grant realtime_granted() const;
    gpio_wait current_wait() const;

    // Time of the last write on the clock, taken once the level is out.
    int64_t last_write_ns() const;
    // Nanoseconds since setup() on the clock (virtual or monotonic).
    int64_t now_ns() const;

    // The pin whose pulses an .ook trace holds (the radio layer names its
    // transmitter); a .vcd trace holds every pin.
    void trace_ook_pin(int pin);

    // Lines low, the trace written (if one was asked for), the backend
    // closed; setup() may follow. Also at exit and by the exit guard.
    void finish();

    // Test hooks, reachable from code only. The first replaces the request for
    // real-time scheduling (its result is the grant; null restores the real
    // one); the second makes each delay on the virtual clock end late_ns(i)
    // late, i counting the delays since it was set (null: exact again).
    void test_realtime_request(bool (*request)());
    void test_lateness(int64_t (*late_ns)(long i));
    // Makes the next setup() use this backend whatever OMBRIX_GPIO says (the
    // timing benchmark's reference delays); null restores the choice.
    void force_backend(gpio_backend_maker make);

    struct state;

  private:
    void lines_low();
    std::unique_ptr<state> s_;
};

} // namespace ombrix::gpio
