// GPIO layer: virtual clock and the two trace formats.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "gpio/gpio.h"
#include "harness.h"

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

void short_train()
{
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
    EXPECT_EQ(traced(".vcd", "virtual", short_train),
              "$version ombrix $end\n"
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
