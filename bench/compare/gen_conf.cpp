// SPDX-License-Identifier: Apache-2.0
// Writes the configuration files that the comparison loads.
//
// The output depends only on the section count, so every machine measures
// the same bytes. Everything in it is read alike by each parser in the
// table: lower-case names (one parser folds case), '#' comments only (one
// rejects ';' lines), no leading blanks (two take them for continuation
// lines), no ':' (two split at it), no ';' inside values (one takes " ;" as
// an inline comment), no duplicate sections or keys (one rejects them) and
// every line shorter than 200 bytes (one parser's default line limit).
//
// Usage: gen_conf SECTIONS OUTPUT

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>

#include "conf_names.h"

namespace {

class Lcg {
public:
    explicit Lcg(uint64_t seed) : state_(seed) {}
    uint32_t next(uint32_t bound) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state_ >> 33) % bound;
    }

private:
    uint64_t state_;
};

const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123-_/";

std::string randomValue(Lcg& rng) {
    size_t length = 7 + rng.next(29);
    std::string text;
    for (size_t i = 0; i < length; ++i) text += kAlphabet[rng.next(sizeof kAlphabet - 1)];
    // Inner blanks are kept by every parser; outer ones never occur.
    if (length > 12 && rng.next(4) == 0) text[length / 2] = ' ';
    return text;
}

// Sections stand out of order, as in files that people edit.
size_t strideFor(size_t count) {
    for (size_t stride : {7919u, 7907u, 7901u})
        if (std::gcd(stride, count) == 1) return stride;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SECTIONS OUTPUT\n", argv[0]);
        return 2;
    }
    size_t count = std::strtoul(argv[1], nullptr, 10);
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    Lcg rng(count);
    size_t stride = strideFor(count);
    std::fprintf(out, "# generated configuration: %zu sections of %zu keys\n\n", count,
                 kConfKeyCount);
    for (size_t n = 0; n < count; ++n) {
        size_t i = (n * stride) % count;
        const char* eol = n % 5 == 0 ? "\r\n" : "\n";
        if (n % 10 == 0) std::fprintf(out, "# settings of unit %zu%s", i, eol);
        std::fprintf(out, "[%s]%s", confSectionName(i).c_str(), eol);
        size_t first = rng.next(kConfKeyCount);
        for (size_t k = 0; k < kConfKeyCount; ++k) {
            const char* sep = (n + k) % 3 == 0 ? " = " : "=";
            std::fprintf(out, "%s%s%s%s", kConfKeys[(first + k) % kConfKeyCount], sep,
                         randomValue(rng).c_str(), eol);
        }
        std::fputs(eol, out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
