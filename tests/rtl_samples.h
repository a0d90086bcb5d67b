// Frames for the real rtl_433: a command of ombrix traced on the simulated
// pins, rescaled into a sample file rtl_433 reads (-r).
#pragma once

#include <cstdlib>
#include <string>

#include "harness.h"
#include "records/records.h"

using namespace ombrix::records;

// Somfy RTS's decoder number in this rtl_433 build, or -1.
inline int rtl433_somfy_decoder()
{
    run_result r = run_program("/bin/sh", {"-c", "rtl_433 -R help 2>&1"});
    size_t at = r.out.find("]  Somfy RTS\n");
    if (at == std::string::npos)
        return -1;
    return std::atoi(r.out.c_str() + r.out.rfind('[', at) + 1);
}

// The train of `word` ("up", "down" ...) from an ombrix whose shutter 9 has
// address and counter, as dir/name (a bare name: rtl_433 reads a sample
// rate from any word of a path, so run it from dir). False on failure.
inline bool rtl433_sample(const std::string &dir, const std::string &name, int32_t address,
                          int counter, const char *word)
{
    install remote;
    remote.shutter(9, settings(address, TYPE_SOMFY), std::to_string(counter));
    remote.run({"9", word}, "", {"OMBRIX_GPIO_TRACE=" + remote.root + "/t.ook"});
    return std::system(("python3 " OMBRIX_SOURCE_DIR "/scripts/ook_rescale.py " + remote.root +
                        "/t.ook " + dir + "/" + name)
                           .c_str()) == 0;
}

// A [radio] listen command that plays the files of dir, in order, with
// rtl_433's levels (-M level), then keeps running. after: a shell test the
// files wait for ("" none).
inline std::string rtl433_listen(int decoder, const std::string &dir,
                                 const std::vector<std::string> &files,
                                 const std::string &wait_for = "")
{
    std::string rtl = "rtl_433 -R " + std::to_string(decoder) + " -F json -M level -r ";
    std::string cmd = "cd " + dir + " && ";
    if (!wait_for.empty())
        cmd += "while ! " + wait_for + "; do sleep 0.05; done; ";
    for (const std::string &f : files)
        cmd += rtl + f + " 2>/dev/null; ";
    return cmd + "exec sleep 600";
}
