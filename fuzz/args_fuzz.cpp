// Argument check and configuration directory: the input is split at NUL
// bytes into the number, the keyword, PWD and the program path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;
using namespace ombrix::app;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // check_arg prints its number message; keep the fuzzer's own output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 4)
            parts.emplace_back();
        else
            parts.back() += char(data[i]);
    }
    parts.resize(4);

    // The rule, computed apart: digits only, within INT_MAX, a known keyword.
    bool digits = parts[0].find_first_not_of("0123456789") == std::string::npos;
    long long value = 0;
    for (char c : parts[0])
        if (digits && value <= INT32_MAX)
            value = value * 10 + (c - '0');
    bool good_number = digits && value <= INT32_MAX;

    int n = -1, action = 0;
    bool valid = check_arg(parts[0].c_str(), parts[1].c_str(), n, action);
    if (valid != (good_number && action != ACTION_INVALID))
        std::abort();
    if (action != ACTION_INVALID && (action < ACTION_UP || action > ACTION_DISP))
        std::abort();
    if (good_number && n != int(value))
        std::abort();

    std::string dir = get_dir_config(parts[2].c_str(), parts[3].c_str());
    if (dir.size() < 7 || dir.compare(dir.size() - 7, 7, "config/") != 0)
        std::abort();
    (void)check_dir_config(dir);
    return 0;
}
