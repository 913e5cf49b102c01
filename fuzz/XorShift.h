// A small deterministic random source for fuzz targets that cut their
// input into pieces: the same input always gives the same cuts.
#pragma once

#include <cstdint>

struct XorShift32 {
    uint32_t state;  // never 0

    uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};
