// The board seen through its device tree: the model read (an injected file
// stands for /proc/device-tree/model), a Raspberry Pi without a usable
// controller refused by the real program, and the board check that keeps
// wiringPi from ending the process (run against the library itself by
// scripts/wiringpi-test.sh).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gpio/backend.h"
#include "gpio/gpio.h"
#include "harness.h"

using namespace ombrix::base;
using namespace ombrix::gpio;

namespace {

namespace fs = std::filesystem;

// A scratch directory for fake device-tree files, removed at the end.
struct dt_dir {
    std::string path;
    dt_dir()
    {
        // A writable array rather than a pointer to the literal, because mkdtemp writes the
        // generated name over the X's.
        char tmpl[] = "/tmp/ombrix-dt-XXXXXX";
        path = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    }
    ~dt_dir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Returns the full path, ready to be put in OMBRIX_DT_MODEL. InjectedFiles passes the same
    // name for every case, so it relies on the earlier content being replaced.
    std::string file(const std::string &name, const std::string &content) const
    {
        write_file_text(path + "/" + name, content);
        return path + "/" + name;
    }
};

// Calls board_model() inside the test process, so the variable is removed again before returning;
// otherwise later tests and the programs they start could inherit it.
std::string model_from(const std::string &path)
{
    setenv("OMBRIX_DT_MODEL", path.c_str(), 1);
    std::string m = board_model();
    unsetenv("OMBRIX_DT_MODEL");
    return m;
}

TEST(BoardModel, InjectedFiles)
{
    dt_dir dt;
    using namespace std::string_literals;
    // The s suffix keeps bytes after a NUL, which a plain literal would lose on conversion to
    // std::string. The model ends at the first NUL, a final newline is dropped and a control byte
    // becomes "?": "Raspberry\x01Pi\0garbage" reads as "Raspberry?Pi", which no longer matches.
    // The match is case-sensitive and starts at the first character, so a leading space is kept
    // and defeats it. 5000 characters are cut to 200.
    const struct {
        std::string content;
        std::string model;
        bool pi;
    } cases[] = {
        {"Raspberry Pi 5 Model B Rev 1.0\0"s, "Raspberry Pi 5 Model B Rev 1.0", true},
        {"Raspberry Pi 3 Model B\0"s, "Raspberry Pi 3 Model B", true},
        {"Raspberry Pi Compute Module 4 Rev 1.1\n", "Raspberry Pi Compute Module 4 Rev 1.1", true},
        {"Raspberry Pi", "Raspberry Pi", true},
        {"raspberry pi 4", "raspberry pi 4", false},
        {"Pine64 RockPro64 v2.1\0"s, "Pine64 RockPro64 v2.1", false},
        {" Raspberry Pi 4", " Raspberry Pi 4", false},
        {"Raspberry\x01Pi\0garbage"s, "Raspberry?Pi", false},
        {"\0Raspberry Pi 4"s, "", false},
        {"", "", false},
        {std::string(5000, 'R'), std::string(200, 'R'), false}, // read bounded
    };
    for (const auto &c : cases) {
        std::string m = model_from(dt.file("model", c.content));
        EXPECT_EQ(m, c.model) << c.content;
        EXPECT_EQ(is_raspberry_pi(m), c.pi) << c.content;
    }
    // Nothing to read: no board, and nothing blocks.
    mkfifo((dt.path + "/fifo").c_str(), 0600);
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a
    // mistake in the reader can show up here as a hang rather than as a failed comparison.
    for (const std::string &p : {dt.path + "/missing", dt.path, dt.path + "/fifo",
                                 std::string("/dev/zero"), std::string("")})
        EXPECT_EQ(model_from(p), "") << p;
}

const std::string PI3_CPUINFO = "processor\t: 0\nBogoMIPS\t: 38.40\nFeatures\t: fp asimd\n\n"
                                "Hardware\t: BCM2835\nRevision\t: a02082\nSerial\t\t: 0000\n";
// Has text but no Revision line, which must lead to the same message as having no cpuinfo at all.
const std::string PC_CPUINFO = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: x\n";

TEST(WiringPiBoard, IdentifiedAsWiringPiWould)
{
    using namespace std::string_literals;
    // Raw bytes, most significant first: 00 00 ab cd is reported as "abcd", without the leading
    // zeros. Each value needs the s suffix or an explicit length, since a leading NUL would
    // otherwise leave it empty. short_dt has two bytes instead of four.
    const std::string pi5_dt = "\x00\xd0\x41\x70"s, pi1_dt = "\x00\x00\x00\x0e"s,
                      bad_old_dt = "\x00\x00\xab\xcd"s, short_dt = "\xd0\x41"s;
    const std::string pi = "Raspberry Pi 4 Model B Rev 1.4";
    const std::string cpu0 = "Revision\t: 000e\n";
    // The carriage return before the newline must not spoil the number.
    const std::string cpu1 = "Revision\t: 1000002\r\n";
    const std::string cpu2 = "Revision\t: 12\n";
    const std::string cpu3 = "Revision\t: beef\n";
    // With no hexadecimal digits to quote, the message shows the whole line instead of the code;
    // the line without a colon in cpu5 is treated the same way.
    const std::string cpu4 = "Revision\t: zz\n";
    const std::string cpu5 = "Revision 000e\n";
    const struct {
        std::string model;
        // A null pointer means that the source is absent. Four bytes from the device tree settle
        // the matter even when they are unreadable as a code: bad_old_dt fails although
        // PI3_CPUINFO would pass. Only a missing or short value falls back to cpuinfo. The model
        // name is needed as well, so a good revision does not save the Pine64 or an empty model.
        const std::string *dt, *cpuinfo;
        std::string cause; // "" when wiringPi would identify the board
    } cases[] = {
        {pi, &pi5_dt, nullptr, ""},
        {pi, &pi1_dt, nullptr, ""},
        {pi, nullptr, &PI3_CPUINFO, ""},
        {pi, &short_dt, &PI3_CPUINFO, ""}, // too short: the cpuinfo line counts
        {pi, &pi5_dt, &PC_CPUINFO, ""},    // the device tree comes first
        {pi, nullptr, &cpu0, ""},
        {pi, nullptr, &cpu1, ""}, // over-volted
        {pi, &bad_old_dt, &PI3_CPUINFO, "code de révision « abcd » illisible"},
        {pi, nullptr, &cpu2, "code de révision « 12 » illisible"},
        {pi, nullptr, &cpu3, "code de révision « beef » illisible"},
        {pi, nullptr, &cpu4, "code de révision « Revision\t: zz » illisible"},
        {pi, nullptr, &cpu5, "code de révision « Revision 000e » illisible"},
        {pi, nullptr, &PC_CPUINFO,
         "pas de code de révision dans /proc/device-tree/system/linux,revision ni de ligne "
         "Revision dans /proc/cpuinfo"},
        {pi, nullptr, nullptr,
         "pas de code de révision dans /proc/device-tree/system/linux,revision ni de ligne "
         "Revision dans /proc/cpuinfo"},
        {"Pine64 RockPro64 v2.1", &pi5_dt, &PI3_CPUINFO,
         "le device tree la nomme « Pine64 RockPro64 v2.1 », pas Raspberry Pi"},
        {"", nullptr, &PI3_CPUINFO, "pas de modèle Raspberry Pi dans /proc/device-tree/model"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wiringpi_board_problem(c.model, c.dt, c.cpuinfo), c.cause)
            << c.model << " / " << (c.cpuinfo != nullptr ? *c.cpuinfo : "(no cpuinfo)");
}

// choose_chip returns a negative value when none of the listed chips suits.
bool machine_has_pi_controller() { return choose_chip(list_chips(), "") >= 0; }

// A Raspberry Pi whose controller is not found: one line on standard error
// naming the board, status 1, nothing read or written. Off a Pi, simulated
// pins with the notice.
TEST(Board, PiWithoutControllerFailsOthersSimulate)
{
    // The injected file changes the board's name, not the chips the host really has, so the
    // refusal cannot be provoked on such a machine.
    if (machine_has_pi_controller())
        GTEST_SKIP() << "this machine has a Raspberry Pi GPIO controller";
    dt_dir dt;
    using namespace std::string_literals;
    const std::string pi4 = dt.file("pi4", "Raspberry Pi 4 Model B Rev 1.4\0"s);
    const std::string pine = dt.file("pine", "Pine64 RockPro64 v2.1\0"s);
#ifdef OMBRIX_HAVE_GPIOD
    // The expected cause depends on the build, so this test must be compiled with the same
    // OMBRIX_HAVE_GPIOD setting as the program it runs.
    const std::string cause =
        "Raspberry Pi 4 Model B Rev 1.4 : aucun contrôleur GPIO de la carte trouvé";
#else
    const std::string cause =
        "Raspberry Pi 4 Model B Rev 1.4 : cette version d'ombrix est construite sans libgpiod";
#endif
    const std::string simulated =
        "ombrix : aucune carte GPIO détectée, les broches sont simulées\n";
    const std::string settings_line = "salon 291 0 0 1 0 -30 15 480 1260";
    for (const char *action : {"up", "disp", "init"}) {
        SCOPED_TRACE(action);
        // init gets number 4, which has no files yet, so that the absence of 4_config.txt
        // afterwards shows that nothing was written.
        const std::vector<std::string> args = {std::string(action) == "init" ? "4" : "3", action};
        // Answers are supplied so that init could go on if it were not refused; a missing file
        // then cannot be put down to a lack of input.
        const std::string answers = "salon\n0\n0\n1\n0\n0\n0\n0\n0\noui\noui\n";
        install inst;
        inst.shutter(3, settings_line, "42");

        // The bare name OMBRIX_GPIO removes the variable, so the program has to detect the board
        // itself.
        run_result r = inst.run(args, answers, {"OMBRIX_GPIO", "OMBRIX_DT_MODEL=" + pi4});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 tests for a prefix, leaving the end of the line free; the newline
        // count then holds the message to one line.
        EXPECT_EQ(r.err.rfind("ombrix : GPIO indisponible : " + cause, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(inst.read("3_RLC"), "42");
        EXPECT_FALSE(inst.exists("4_config.txt"));

        // Asked for, the simulation still runs on a Pi, without the notice.
        run_result asked = inst.run({"3", "disp"}, "", {"OMBRIX_DT_MODEL=" + pi4});
        EXPECT_EQ(asked.status, 0);
        EXPECT_EQ(asked.err, "");

        // Two ways of not being a Pi: another board's name, and no readable model. Standard output
        // must equal that of the requested simulation, so the notice on standard error is the only
        // difference.
        for (const std::string &other : {pine, dt.path + "/missing"}) {
            run_result o = inst.run({"3", "disp"}, "", {"OMBRIX_GPIO", "OMBRIX_DT_MODEL=" + other});
            EXPECT_EQ(o.status, 0) << other;
            EXPECT_EQ(o.err, simulated) << other;
            EXPECT_EQ(o.out, asked.out) << other;
        }
    }
}

} // namespace
