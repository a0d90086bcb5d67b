// Reproducible binary garbage for hostile-input tests.
#pragma once

#include <string>

inline std::string garbage(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (char &c : s) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return s;
}
