// The creation then the deletion dialogue, both answered from one input
// stream of any bytes, in a scratch configuration directory: neither may
// hang, crash, or leave a half-written shutter.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dialogs/dialogs.h"
#include "gpio/gpio.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;
using namespace ombrix::dialogs;

namespace {

std::string dir;

void expect_whole_or_absent(int n)
{
    int state = check_volet_existe(n, dir);
    if (state != 0 && state != 1)
        std::abort(); // a half shutter
    volet v;
    if (state == 1 && lire_volet(n, true, dir, v) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("OMBRIX_GPIO", "sim", 1);
    setenv("OMBRIX_GPIO_CLOCK", "virtual", 1);
    // tmpfs where there is one: the writes flush to disk.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "%s/ombrix-fuzz-XXXXXX", base.c_str());
    if (mkdtemp(tmpl) == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr ||
        gpio_setup() != 0)
        std::abort();
    dir = std::string(tmpl) + "/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (const auto &e : std::filesystem::directory_iterator(dir))
        std::filesystem::remove_all(e.path());
    // fmemopen refuses an empty buffer; one blank answers nothing.
    static const char blank = ' ';
    FILE *in = size != 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r")
                         : fmemopen(const_cast<char *>(&blank), 1, "r");
    if (in == nullptr)
        std::abort();
    FILE *saved = stdin;
    stdin = in;

    create_volet(3, dir);
    expect_whole_or_absent(3);
    volet v;
    if (lire_volet(3, false, dir, v) == 0) {
        del_volet(v, dir);
        expect_whole_or_absent(3);
    }

    stdin = saved;
    std::fclose(in);
    return 0;
}
