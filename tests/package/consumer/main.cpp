// SPDX-License-Identifier: Apache-2.0
// An outside caller, compiled as C++11 against the installed headers.
#include <kovautils/kovautils.h>

#include <cstdio>

// Stops at the first failed check with status 1, so 0 means all of them passed.
int main() {
    KOVAUtils::ConfParser conf;
    conf.setValue("net", "port", 8080, true);
    if (conf.getInt("net", "port", 0) != 8080) {
        std::puts("store lookup failed");
        return 1;
    }
    if (KOVAUtils::TrimString("  ok  ") != "ok" || KOVAUtils::GetPathExt("a.conf") != "conf") {
        std::puts("string functions failed");
        return 1;
    }
    // The second argument is the child's argv[0], so echo prints just "consumer"; the newline it
    // adds is captured too.
    KOVAUtils::ProcessRunner echo("/bin/echo", "echo", "consumer");
    if (echo.run(true, true) != 0 || echo.getCapturedOutput() != "consumer\n") {
        std::puts("process run failed");
        return 1;
    }
    std::puts("consumer ok");
    return 0;
}
