// Reading pin traces back in the tests: the runs of one pin from a .vcd, and
// a receiver-side decoder of the RTS frames they carry. Written from the
// protocol, not from the transmitter's code.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace rts_trace {

constexpr int64_t US = 1000; // ns

struct run {
    int level;
    int64_t start_ns;
    int64_t ns;
};

struct pin_write {
    int64_t t_ns;
    int pin;
    int level;
};

struct vcd {
    std::vector<pin_write> writes; // in file order
    int64_t end_ns = 0;
    int64_t t0_monotonic_ns = -1; // real clock only
    bool ok = false;              // header and body parsed
};

inline vcd parse_vcd(const std::string &text)
{
    vcd v;
    std::istringstream in(text);
    std::string line;
    std::vector<std::pair<std::string, int>> ids;
    int64_t t = 0;
    bool body = false;
    while (std::getline(in, line)) {
        if (line.rfind("$comment t0_monotonic_ns=", 0) == 0) {
            v.t0_monotonic_ns = std::strtoll(line.c_str() + 25, nullptr, 10);
        } else if (line.rfind("$var wire 1 ", 0) == 0) {
            std::istringstream f(line.substr(12));
            std::string id, name;
            f >> id >> name;
            if (name.rfind("wpi", 0) != 0)
                return v;
            ids.emplace_back(id, std::atoi(name.c_str() + 3));
        } else if (line == "$enddefinitions $end") {
            body = true;
        } else if (body && !line.empty() && line[0] == '#') {
            t = std::strtoll(line.c_str() + 1, nullptr, 10);
            v.end_ns = t;
        } else if (body && !line.empty() && (line[0] == '0' || line[0] == '1')) {
            for (const auto &[id, pin] : ids)
                if (id == line.substr(1))
                    v.writes.push_back({t, pin, line[0] - '0'});
        }
    }
    v.ok = body;
    return v;
}

inline std::vector<pin_write> writes_of(const vcd &v, int pin)
{
    std::vector<pin_write> out;
    for (const pin_write &w : v.writes)
        if (w.pin == pin)
            out.push_back(w);
    return out;
}

// Level runs from the first write on; a write of the level already held
// extends the run, and the last run ends with the trace.
inline std::vector<run> runs_of(const vcd &v, int pin)
{
    std::vector<run> out;
    for (const auto &[t, p, level] : writes_of(v, pin)) {
        if (!out.empty() && out.back().level == level)
            continue;
        if (!out.empty())
            out.back().ns = t - out.back().start_ns;
        out.push_back({level, t, 0});
    }
    if (!out.empty())
        out.back().ns = v.end_ns - out.back().start_ns;
    return out;
}

struct frame_seen {
    bool wakeup = false;
    int hw_syncs = 0;
    int64_t start_ns = 0;  // first rising edge of the frame (wake-up or sync)
    uint8_t bytes[7] = {}; // as sent
    uint8_t plain[7] = {}; // unchained
    bool manchester_ok = true;
    int command() const { return plain[1] >> 4; }
    int rolling_code() const { return plain[2] << 8 | plain[3]; }
    int address() const { return plain[4] << 16 | plain[5] << 8 | plain[6]; }
    bool checksum_ok() const
    {
        int x = 0;
        for (uint8_t b : plain)
            x ^= b ^ (b >> 4);
        return (x & 0xF) == 0;
    }
};

// Every frame found in the runs: a 4550 µs high run is the software sync,
// preceded by its 2560 µs sync pairs and maybe the wake-up, and followed by
// 112 half-bit slots of 640 µs (the first low slot belongs to the sync).
inline std::vector<frame_seen> decode(const std::vector<run> &runs)
{
    std::vector<frame_seen> frames;
    for (size_t j = 0; j < runs.size(); ++j) {
        if (runs[j].level != 1 || runs[j].ns != 4550 * US)
            continue;
        frame_seen f;
        size_t k = j;
        while (k >= 2 && runs[k - 1].ns == 2560 * US && runs[k - 2].ns == 2560 * US &&
               runs[k - 2].level == 1) {
            k -= 2;
            ++f.hw_syncs;
        }
        f.start_ns = runs[k].start_ns;
        if (k >= 2 && runs[k - 2].level == 1 && runs[k - 2].ns == 9415 * US &&
            runs[k - 1].ns == 89565 * US) {
            f.wakeup = true;
            f.start_ns = runs[k - 2].start_ns;
        }
        std::vector<int> slots;
        for (size_t r = j + 1; r < runs.size() && slots.size() < 113; ++r)
            for (int64_t s = 0; s < runs[r].ns / (640 * US) && slots.size() < 113; ++s)
                slots.push_back(runs[r].level);
        if (slots.size() < 113 || slots[0] != 0)
            continue;
        for (int i = 0; i < 56; ++i) {
            int first = slots[size_t(1 + 2 * i)], second = slots[size_t(2 + 2 * i)];
            f.manchester_ok = f.manchester_ok && first != second;
            if (second == 1)
                f.bytes[i / 8] = uint8_t(f.bytes[i / 8] | (0x80 >> (i % 8)));
        }
        f.plain[0] = f.bytes[0];
        for (int i = 1; i < 7; ++i)
            f.plain[i] = f.bytes[i] ^ f.bytes[i - 1];
        frames.push_back(f);
    }
    return frames;
}

} // namespace rts_trace
