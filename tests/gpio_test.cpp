// GPIO layer: virtual clock and the two trace formats; wiringPi numbering,
// chip and backend choice, the set-up failure path of the real program, and
// the deadline delays on the real clock.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "gpio/backend.h"
#include "gpio/gpio.h"
#include "harness.h"

using namespace ombrix::base;
using namespace ombrix::gpio;

namespace {

// Runs fn between a set-up on the simulated pins and the final trace write.
std::string traced(const std::string &suffix, const char *clock, void (*fn)())
{
    std::string pattern = "/tmp/ombrix-gpio-test-%p" + suffix;
    setenv("OMBRIX_GPIO", "sim", 1);
    setenv("OMBRIX_GPIO_CLOCK", clock, 1);
    setenv("OMBRIX_GPIO_TRACE", pattern.c_str(), 1);
    EXPECT_EQ(gpio_setup(), 0) << gpio_error();
    fn();
    gpio_finish();
    unsetenv("OMBRIX_GPIO_TRACE");
    std::string path = "/tmp/ombrix-gpio-test-" + std::to_string(getpid()) + suffix;
    std::string text = read_file_text(path);
    unlink(path.c_str());
    return text;
}

// Pin 29 is the .ook trace's pin, as the radio layer names it.
void short_train()
{
    gpio_trace_ook_pin(29);
    gpio_write(29, GPIO_HIGH);
    gpio_delay_us(9415);
    gpio_write(29, GPIO_LOW);
    gpio_delay_us(89565);
    gpio_write(29, GPIO_HIGH);
    gpio_delay_us(640);
    gpio_write(29, GPIO_HIGH); // same level: no edge
    gpio_delay_us(640);
    gpio_write(4, GPIO_LOW);
    gpio_write(29, GPIO_LOW);
    gpio_delay_ms(30);
}

TEST(Gpio, VirtualClockAdvancesExactly)
{
    setenv("OMBRIX_GPIO", "sim", 1);
    setenv("OMBRIX_GPIO_CLOCK", "virtual", 1);
    ASSERT_EQ(gpio_setup(), 0);
    int64_t t = gpio_now_ns();
    gpio_delay_us(1);
    gpio_delay_ms(15000);
    EXPECT_EQ(gpio_now_ns() - t, 15000001000LL);
    gpio_finish();
}

TEST(Gpio, VcdTrace)
{
    EXPECT_EQ(traced(".vcd", "virtual", short_train), "$version ombrix $end\n"
                                                      "$timescale 1 ns $end\n"
                                                      "$scope module ombrix $end\n"
                                                      "$var wire 1 ! wpi4 $end\n"
                                                      "$var wire 1 \" wpi29 $end\n"
                                                      "$upscope $end\n"
                                                      "$enddefinitions $end\n"
                                                      "#0\n$dumpvars\nx!\nx\"\n$end\n"
                                                      "1\"\n"
                                                      "#9415000\n0\"\n"
                                                      "#98980000\n1\"\n"
                                                      "#100260000\n0!\n0\"\n"
                                                      "#130260000\n");
}

TEST(Gpio, OokTraceOfTransmitterPin)
{
    EXPECT_EQ(traced(".ook", "virtual", short_train), ";pulse data\n;version 1\n;timescale 1us\n"
                                                      ";ook 2 pulses\n"
                                                      "9415 89565\n"
                                                      "1280 30000\n"
                                                      ";end\n");
}

TEST(Gpio, RealClockTraceCarriesItsOrigin)
{
    std::string vcd = traced(".vcd", "real", [] {
        gpio_write(29, GPIO_HIGH);
        gpio_delay_us(200);
        gpio_write(29, GPIO_LOW);
    });
    EXPECT_NE(vcd.find("$comment t0_monotonic_ns="), std::string::npos) << vcd;
}

TEST(Gpio, UnknownChoicesFailSetup)
{
    install in;
    in.shutter(1, "cuisine 291 0 0 1 0 30 15 450 990", "42");
    for (const char *env : {"OMBRIX_GPIO=bogus", "OMBRIX_GPIO_CLOCK=fast"}) {
        run_result r = in.run({"1", "disp"}, "", {env});
        EXPECT_EQ(r.status, 1) << env;
        EXPECT_EQ(r.out, "") << env;
        EXPECT_NE(r.err.find("ombrix : GPIO indisponible : "), std::string::npos) << r.err;
    }
}

} // namespace

namespace {

TEST(WpiToBcm, StandardTable)
{
    // The 40-pin header's wiringPi numbering, written out independently.
    const std::pair<int, int> table[] = {
        {0, 17},  {1, 18},  {2, 27},  {3, 22},  {4, 23},  {5, 24},  {6, 25},
        {7, 4},   {8, 2},   {9, 3},   {10, 8},  {11, 7},  {12, 10}, {13, 9},
        {14, 11}, {15, 14}, {16, 15}, {21, 5},  {22, 6},  {23, 13}, {24, 19},
        {25, 26}, {26, 12}, {27, 16}, {28, 20}, {29, 21}, {30, 0},  {31, 1},
    };
    std::set<int> bcm;
    for (auto [wpi, line] : table) {
        EXPECT_EQ(wpi_to_bcm(wpi), line) << "wiringPi " << wpi;
        bcm.insert(line);
    }
    EXPECT_EQ(bcm.size(), std::size(table)) << "two pins on one line";
    for (int wpi : {-1, 17, 18, 19, 20, 32, 40, 64, INT_MAX, INT_MIN})
        EXPECT_EQ(wpi_to_bcm(wpi), -1) << "wiringPi " << wpi;
}

TEST(WpiToBcm, BadPinCauseNamesThePin)
{
    EXPECT_EQ(bad_pin_cause(40),
              "la broche wiringPi 40 n'existe pas, numéros valides : 0 à 16 et 21 à 31");
    EXPECT_NE(bad_pin_cause(INT_MIN).find("-2147483648"), std::string::npos);
}

gpio_chip_desc chip(int n, const char *label, int err = 0)
{
    std::string name = "gpiochip" + std::to_string(n);
    return {"/dev/" + name, name, label, err};
}

TEST(ChooseChip, FakeChipLists)
{
    const std::vector<gpio_chip_desc> pi3 = {chip(0, "pinctrl-bcm2835"),
                                             chip(1, "raspberrypi-exp-gpio")};
    const std::vector<gpio_chip_desc> pi4 = {chip(0, "raspberrypi-exp-gpio"),
                                             chip(1, "pinctrl-bcm2711")};
    const std::vector<gpio_chip_desc> pi5 = {chip(0, "gpio-brcmstb@107d508500"),
                                             chip(1, "gpio-brcmstb@107d517c00"),
                                             chip(4, "pinctrl-rp1")};
    const std::vector<gpio_chip_desc> pc = {chip(0, "INT34C6:00"), chip(1, "pinctrl-bcm2835-x")};
    const std::vector<gpio_chip_desc> denied = {chip(0, "pinctrl-bcm2835", EACCES)};
    const std::vector<gpio_chip_desc> unknown = {chip(0, "", EACCES)};
    const struct {
        const std::vector<gpio_chip_desc> *chips;
        const char *wanted;
        int expected;
    } cases[] = {
        {&pi3, "", 0},
        {&pi4, "", 1},
        {&pi5, "", 2},
        {&pc, "", -1}, // a label that only starts like a Pi's
        {&denied, "", 0},
        {&unknown, "", -1},
        {&pi3, "raspberrypi-exp-gpio", 1},
        {&pi3, "gpiochip1", 1},
        {&pi3, "/dev/gpiochip1", 1},
        {&pi5, "gpiochip4", 2},
        {&pi3, "gpiochip7", -1},
        {&pi3, "pinctrl-bcm2711", -1},
        {&pc, "INT34C6:00", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(choose_chip(*c.chips, c.wanted), c.expected)
            << "wanted '" << c.wanted << "' among " << c.chips->size() << " chips";
    EXPECT_EQ(choose_chip({}, ""), -1);
}

TEST(DefaultBackend, Table)
{
    const std::vector<gpio_chip_desc> pi = {chip(0, "pinctrl-bcm2711")};
    const std::vector<gpio_chip_desc> pc = {chip(0, "INT34C6:00")};
    const std::vector<gpio_chip_desc> none;
    const struct {
        const std::vector<gpio_chip_desc> *chips;
        const char *wanted;
        bool gpiod, on_pi;
        const char *expected; // null: the set-up fails
    } cases[] = {
        {&pi, "", true, true, "gpiod"},
        {&pi, "", true, false, "gpiod"}, // a Pi controller whatever the model says
        {&pi, "", false, true, nullptr}, // wiringPi is never picked by itself
        {&pi, "", false, false, "sim"},
        {&pc, "", true, true, nullptr}, // a Pi whose controller is not found
        {&pc, "", true, false, "sim"},
        {&none, "", true, false, "sim"},
        {&none, "", true, true, nullptr},
        {&none, "", false, true, nullptr},
        {&pc, "INT34C6:00", true, false, "gpiod"},
        {&pc, "INT34C6:00", true, true, "gpiod"},
        {&none, "gpiochip9", true, false, "gpiod"}, // asked for: its error must show
        {&none, "gpiochip9", false, false, "sim"},
    };
    for (const auto &c : cases) {
        const char *got = default_backend(*c.chips, c.wanted, c.gpiod, c.on_pi);
        EXPECT_STREQ(got == nullptr ? "(none)" : got, c.expected == nullptr ? "(none)" : c.expected)
            << c.chips->size() << " chips, wanted '" << c.wanted << "', gpiod " << c.gpiod
            << ", on a Pi " << c.on_pi;
    }
}

// The program with a backend that cannot be set up: one line on standard
// error, status 1, nothing on standard output, every file as it was.
TEST(SetupFailure, OneLineStatusOneFilesUntouched)
{
    const struct {
        std::vector<std::string> env;
        std::string cause; // start of the text after "ombrix : GPIO indisponible : "
    } cases[] = {
#ifdef OMBRIX_HAVE_GPIOD
        {{"OMBRIX_GPIO=gpiod", "OMBRIX_GPIO_CHIP=ombrix-no-such-chip"},
         "puce GPIO « ombrix-no-such-chip » introuvable"},
        {{"OMBRIX_GPIO", "OMBRIX_GPIO_CHIP=ombrix-no-such-chip"},
         "puce GPIO « ombrix-no-such-chip » introuvable"},
        {{"OMBRIX_GPIO=gpiod", "OMBRIX_GPIO_CHIP=/dev/null"}, "ouverture de /dev/null impossible"},
#endif
        {{"OMBRIX_GPIO=pigpio"}, "OMBRIX_GPIO=pigpio inconnu"},
        {{"OMBRIX_GPIO_CLOCK=fast"}, "OMBRIX_GPIO_CLOCK=fast inconnu"},
    };
    const std::string settings = "salon 291 0 0 1 0 -30 15 480 1260";
    for (const auto &c : cases) {
        for (const char *action : {"up", "stop", "disp", "init", "del"}) {
            install inst;
            inst.shutter(3, settings, "42");
            run_result r = inst.run({std::string(action) == "init" ? "4" : "3", action},
                                    "salon\n0\n0\n1\n0\n0\n0\n0\n0\noui\noui\n", c.env);
            SCOPED_TRACE(std::string(action) + " with " + c.env[0]);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind("ombrix : GPIO indisponible : " + c.cause, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(inst.read("3_config.txt"), settings);
            EXPECT_EQ(inst.read("3_RLC"), "42");
            size_t files = 0;
            for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(inst.dir))
                ++files;
            EXPECT_EQ(files, 2u);
        }
    }
}

#ifdef OMBRIX_HAVE_GPIOD
// gpiod asked for on a machine without a Pi controller: the cause names the
// controllers looked for and the two ways out.
TEST(SetupFailure, NoPiController)
{
    if (choose_chip(list_chips(), "") >= 0)
        GTEST_SKIP() << "this machine has a Raspberry Pi GPIO controller";
    install inst;
    inst.shutter(3, "salon 291 0 0 1 0 -30 15 480 1260", "42");
    run_result r = inst.run({"3", "up"}, "", {"OMBRIX_GPIO=gpiod"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              std::string("ombrix : GPIO indisponible : aucun contrôleur GPIO de Raspberry Pi "
                          "trouvé (pinctrl-bcm2835, pinctrl-bcm2711 ou pinctrl-rp1 dans "
                          "/dev/gpiochip*) ; nommez la puce avec OMBRIX_GPIO_CHIP ou simulez "
                          "avec OMBRIX_GPIO=sim\n"));
    EXPECT_EQ(inst.read("3_RLC"), "42");
}
#endif

// The layer on the simulated pins with the real clock, in this process.
struct real_clock : ::testing::Test {
    void SetUp() override
    {
        setenv("OMBRIX_GPIO", "sim", 1);
        setenv("OMBRIX_GPIO_CLOCK", "real", 1);
        unsetenv("OMBRIX_GPIO_TRACE");
        ASSERT_EQ(gpio_setup(), 0) << gpio_error();
        ASSERT_EQ(gpio_mode_output(29), 0);
    }
    void TearDown() override { gpio_finish(); }
};

TEST_F(real_clock, ChainedDelaysNeverReturnBeforeTheirDeadline)
{
    const unsigned lengths_us[] = {1, 50, 99, 100, 101, 640, 640, 2560, 4550, 9415, 1, 640};
    gpio_write(29, GPIO_HIGH);
    int64_t chain_start = gpio_now_ns(); // the chain starts at the first delay, just after
    int64_t due = chain_start;
    int level = GPIO_HIGH;
    for (unsigned us : lengths_us) {
        gpio_delay_us(us);
        due += int64_t(us) * 1000;
        EXPECT_GE(gpio_now_ns(), due) << "a " << us << " µs delay returned early";
        level = 1 - level;
        gpio_write(29, level);
    }
}

TEST_F(real_clock, ThousandSegmentTrainKeepsItsTotal)
{
    constexpr int segments = 1000;
    constexpr int64_t segment_ns = 640000;
    gpio_realtime_begin();
    int64_t start = gpio_now_ns();
    for (int i = 0; i < segments; ++i) {
        gpio_write(29, i % 2 == 0 ? GPIO_HIGH : GPIO_LOW);
        gpio_delay_us(640);
        if (i == segments / 2) { // a stall such as a page fault or a preemption
            timespec stall{0, 3000000};
            nanosleep(&stall, nullptr);
        }
    }
    int64_t total = gpio_now_ns() - start;
    gpio_realtime_end();
    EXPECT_GE(total, segments * segment_ns);
    EXPECT_LE(total, segments * segment_ns * 101 / 100);
}

// Delays that do not follow a write, or follow one after other work, run
// their whole length from the call.
TEST_F(real_clock, UnchainedDelaysRunFromTheCall)
{
    gpio_write(29, GPIO_HIGH);
    gpio_delay_us(100);
    int64_t t = gpio_now_ns();
    gpio_delay_us(500); // no write in between
    EXPECT_GE(gpio_now_ns() - t, 500000);

    timespec pause{0, 5000000}; // the caller's own work, longer than any chain
    nanosleep(&pause, nullptr);
    t = gpio_now_ns();
    gpio_write(29, GPIO_LOW);
    gpio_delay_us(1000);
    EXPECT_GE(gpio_now_ns() - t, 1000000);

    t = gpio_now_ns();
    gpio_delay_ms(3);
    EXPECT_GE(gpio_now_ns() - t, 3000000);

    // A new train after other work, such as the stops that follow a wait.
    nanosleep(&pause, nullptr);
    gpio_realtime_begin();
    t = gpio_now_ns();
    gpio_write(29, GPIO_HIGH);
    gpio_delay_us(2000);
    EXPECT_GE(gpio_now_ns() - t, 2000000);
    gpio_realtime_end();
}

TEST_F(real_clock, RealtimeBracketIsUndoneAfterTheTrain)
{
    int policy = sched_getscheduler(0);
    int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    gpio_realtime_begin();
    EXPECT_LE(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1); // real-time tasks report 0
    int during = sched_getscheduler(0);
    EXPECT_TRUE(during == SCHED_FIFO || during == policy) << during;
    gpio_write(29, GPIO_HIGH);
    gpio_delay_us(200);
    gpio_write(29, GPIO_LOW);
    gpio_realtime_end();
    EXPECT_EQ(sched_getscheduler(0), policy);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), slack);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmLck:", 0) == 0) {
            EXPECT_EQ(line.find_first_of("123456789"), std::string::npos) << line;
        }
}

TEST(VirtualClock, RealtimeBracketDoesNothing)
{
    setenv("OMBRIX_GPIO", "sim", 1);
    setenv("OMBRIX_GPIO_CLOCK", "virtual", 1);
    ASSERT_EQ(gpio_setup(), 0);
    int policy = sched_getscheduler(0);
    int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    gpio_realtime_begin();
    EXPECT_EQ(sched_getscheduler(0), policy);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), slack);
    gpio_realtime_end();
    gpio_finish();
}

TEST(SimPins, OutsideTheTableAreRefused)
{
    setenv("OMBRIX_GPIO", "sim", 1);
    setenv("OMBRIX_GPIO_CLOCK", "virtual", 1);
    ASSERT_EQ(gpio_setup(), 0);
    EXPECT_EQ(gpio_mode_output(4), 0);
    EXPECT_EQ(gpio_mode_output(20), -1);
    EXPECT_EQ(gpio_error(), bad_pin_cause(20));
    EXPECT_EQ(gpio_mode_output(-1), -1);
    gpio_finish();
}

} // namespace

namespace {

// A wired shutter entered with a pin the board does not have: that command
// says so and sends nothing; the program goes on as usual.
TEST(SimPins, WiredShutterWithAPinOutsideTheTable)
{
    const struct {
        const char *settings, *counter; // raising pin in the settings, lowering pin as counter
        int bad;
    } cases[] = {
        {"garage 40 1 0 0 0 0 0 0 0", "5", 40},
        {"garage 4 1 1 0 0 0 0 0 0", "20", 20}, // inverse sense: 20 raises
        {"garage 4 1 0 0 0 0 0 0 0", "-7", -7}, // a hand-edited negative pin
    };
    for (const auto &c : cases) {
        install inst;
        inst.shutter(3, c.settings, c.counter);
        std::string trace = inst.root + "/t.vcd";
        run_result r = inst.run({"3", "up"}, "", {"OMBRIX_GPIO_TRACE=" + trace});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("la broche " + std::to_string(c.bad) +
                             " ne peut pas être mise en sortie (" + bad_pin_cause(c.bad) + ")\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(inst.read("3_RLC"), c.counter);
        EXPECT_EQ(read_file_text(trace).find("\n1"), std::string::npos) << "a pin went high";
    }
}

} // namespace

namespace {

// Without a board the pins are simulated: said once on standard error when
// nobody asked for it, never on standard output.
TEST(Gpio, SimulatedNoticeOnlyWhenNotAsked)
{
    install in;
    in.shutter(1, "cuisine 291 0 0 1 0 30 15 450 990", "42");
    run_result asked = in.run({"1", "disp"});
    run_result unasked = in.run({"1", "disp"}, "", {"OMBRIX_GPIO", "OMBRIX_GPIO_CHIP"});
    EXPECT_EQ(asked.err, "");
    EXPECT_EQ(unasked.out, asked.out);
    EXPECT_EQ(unasked.err, "ombrix : aucune carte GPIO détectée, les broches sont simulées\n");
    EXPECT_EQ(unasked.status, 0);
}

} // namespace
