// SPDX-License-Identifier: Apache-2.0
// The string and path functions, and the line-level helpers of the
// configuration store, on arbitrary bytes.
//
// Input layout: the low three bits of the first byte give a length n, the
// next n bytes are a separator set (and, up to their first NUL, a
// StringExplode delimiter), the rest is the text. Every result is compared
// with a naive reference written here, so that a piece lost, doubled,
// reordered or left empty shows up as a crash.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "conf_reference.h"
#include "fuzz_common.h"
#include "kovautils/conf.h"
#include "kovautils/strutil.h"

namespace {

using Pieces = std::vector<std::string>;

// Cuts at the first NUL, as a reader of c_str() would see the text; without a NUL, find gives npos
// and the whole string comes back.
std::string AsCString(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

// Scans from the left, takes matches that do not overlap and drops empty pieces: "aaa" split by
// "aa" matches at 0, jumps to 2 and leaves one piece, "a".
Pieces ReferenceExplode(const std::string& text, const std::string& delimiter) {
    Pieces pieces;
    // An empty delimiter would match at every position and advance i by zero, so the loop below
    // would never end.
    if (delimiter.empty()) {
        if (!text.empty()) {
            pieces.push_back(text);
        }
        return pieces;
    }
    std::string piece;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, delimiter.size(), delimiter) == 0) {
            if (!piece.empty()) {
                pieces.push_back(piece);
            }
            piece.clear();
            i += delimiter.size();
        } else {
            piece += text[i];
            ++i;
        }
    }
    if (!piece.empty()) {
        pieces.push_back(piece);
    }
    return pieces;
}

// Unlike ReferenceExplode, each byte of separators splits on its own, NUL included; an empty set
// leaves a non-empty text as one piece.
Pieces ReferenceOptions(const std::string& text, const std::string& separators) {
    Pieces pieces;
    std::string piece;
    for (char c : text) {
        if (separators.find(c) != std::string::npos) {
            if (!piece.empty()) {
                pieces.push_back(piece);
            }
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) {
        pieces.push_back(piece);
    }
    return pieces;
}

// A path of slashes alone becomes empty, which the callers test for to recognise the root.
std::string StripTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::string ReferenceBaseName(const std::string& path) {
    if (path.empty()) {
        return ".";
    }
    const std::string stripped = StripTrailingSlashes(path);
    if (stripped.empty()) {
        return "/";
    }
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is kept.
    return stripped.substr(stripped.rfind('/') + 1);
}

// Two leading slashes exactly are left to the C library; these are the GNU
// results.
std::string ReferenceDirName(const std::string& path) {
    if (path.empty()) {
        return ".";
    }
    const std::string stripped = StripTrailingSlashes(path);
    if (stripped.empty()) {
        return path == "//" ? "//" : "/";
    }
    const std::string::size_type slash = stripped.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // Drops the whole run of slashes before the last component: "a//b" is cut to "a/", then to
    // "a".
    const std::string directory = StripTrailingSlashes(stripped.substr(0, slash));
    if (!directory.empty()) {
        return directory;
    }
    // Only slashes came before the last component here: "//a" gives "//", while "/a" and "///a"
    // give "/".
    const bool exactlyTwoLeading =
        stripped.size() > 2 && stripped.compare(0, 2, "//") == 0 && stripped[2] != '/';
    return exactlyTwoLeading ? "//" : "/";
}

// The last dot of the whole path counts, even one in a directory name: "a.d/b" gives "d/b". A
// trailing dot gives an empty extension.
std::string ReferenceExt(const std::string& path) {
    const std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos || dot + 1 == path.size()) {
        return std::string();
    }
    return path.substr(dot + 1);
}

bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Follows strtol in base 10, then saturates to int: "  -12x" gives -12, and text without digits
// gives 0.
int ReferenceInt(const std::string& value) {
    std::size_t i = 0;
    while (i < value.size() && IsCSpace(value[i])) {
        ++i;
    }
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    long long magnitude = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        // Once past 2^40 further digits are skipped. The magnitude stays below about 1.1e13, so
        // long long cannot overflow, yet it is already outside int and the clamps below still
        // apply.
        if (magnitude <= 1LL << 40) {
            magnitude = magnitude * 10 + (value[i] - '0');
        }
    }
    const long long number = negative ? -magnitude : magnitude;
    if (number > INT_MAX) {
        return INT_MAX;
    }
    if (number < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(number);
}

void CheckTrim(const std::string& text) {
    KOVA_CHECK(KOVAUtils::TrimString(text) == kova_reference::Trim(text));
}

// The "x" placed in each vector beforehand shows that a successful split discards old content and
// that a null delimiter leaves it alone.
void CheckExplode(const std::string& text, const std::string& separators) {
    const std::string delimiter = AsCString(separators);
    Pieces out{"x"};
    KOVA_CHECK(KOVAUtils::StringExplode(out, text, delimiter.c_str()));
    KOVA_CHECK(out == ReferenceExplode(text, delimiter));
    for (const std::string& piece : out) {
        KOVA_CHECK(!piece.empty());
    }
    Pieces untouched{"x"};
    KOVA_CHECK(!KOVAUtils::StringExplode(untouched, text, nullptr));
    KOVA_CHECK(untouched == Pieces{"x"});
}

// The library gets the full text while the references get it cut, so the functions must stop at
// the first NUL themselves.
void CheckPaths(const std::string& text) {
    const std::string path = AsCString(text);
    KOVA_CHECK(KOVAUtils::GetPathBaseName(text) == ReferenceBaseName(path));
    KOVA_CHECK(KOVAUtils::GetPathDirName(text) == ReferenceDirName(path));
    KOVA_CHECK(KOVAUtils::GetPathExt(text) == ReferenceExt(path));
}

// setValue stores the text without the trimming of a load, so getString must return every byte,
// while getInt is expected to read only up to the first NUL.
void CheckStoreReaders(const std::string& text, const std::string& separators) {
    KOVAUtils::ConfParser parser;
    parser.setValue("s", "k", text, true);
    Pieces out{"old"};
    const bool found = parser.getOptions("s", "k", separators, out);
    const Pieces expected = ReferenceOptions(text, separators);
    KOVA_CHECK(out == expected);
    KOVA_CHECK(found == !expected.empty());

    Pieces missing{"old"};
    KOVA_CHECK(!parser.getOptions("s", "absent", separators, missing));
    KOVA_CHECK(missing.empty());

    KOVA_CHECK(parser.getString("s", "k", "default") == text);
    KOVA_CHECK(parser.getInt("s", "k", 7) == ReferenceInt(AsCString(text)));
    KOVA_CHECK(parser.getInt("s", "absent", 7) == 7);
}

void CheckLineHelpers(const std::string& text) {
    KOVAUtils::ConfParser parser;
    KOVA_CHECK(parser.matchSection(text) == kova_reference::HeaderName(text));

    std::string key = "untouched key";
    std::string value = "untouched value";
    // Both sides start from the same text, so a failed split that writes to key or value shows as
    // a mismatch.
    std::string expectedKey = key;
    std::string expectedValue = value;
    const bool expected = kova_reference::SplitKeyValue(text, expectedKey, expectedValue);
    KOVA_CHECK(parser.matchKeyValue(text, key, value) == expected);
    KOVA_CHECK(key == expectedKey);
    KOVA_CHECK(value == expectedValue);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kova_fuzz::KeepReportDescriptor();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t setLength = size == 0 ? 0 : (data[0] & 7u);
    // Keeps 1 + setLength within size, since substr throws for a start past the end: three bytes
    // beginning with 0x07 give length 2, both remaining bytes as separators and an empty text.
    if (setLength + 1 > size) {
        setLength = size == 0 ? 0 : size - 1;
    }
    const std::string separators = size == 0 ? std::string() : input.substr(1, setLength);
    const std::string text = size == 0 ? std::string() : input.substr(1 + setLength);

    CheckTrim(input);
    CheckExplode(text, separators);
    CheckPaths(input);
    CheckPaths(text);
    CheckStoreReaders(text, separators);
    CheckLineHelpers(input);
    return 0;
}
