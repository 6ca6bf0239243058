// SPDX-License-Identifier: Apache-2.0
// The clock every timed loop of the comparison reads.
#ifndef KOVA_BENCH_MONOTONIC_CLOCK_H
#define KOVA_BENCH_MONOTONIC_CLOCK_H

#include <time.h>

inline long long monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

#endif
