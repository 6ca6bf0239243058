// SPDX-License-Identifier: Apache-2.0
// The library's process column: ProcessRunner::run, captured text through
// getCapturedOutput().
//
// Usage: proc_kova MEASURE ARGS... (see proc_driver.h)

#include <kovautils/process.h>

#include "proc_driver.h"

namespace {

class KovaColumn {
public:
    KOVAUtils::ProcessRunner trueRunner{"/bin/true", "true"};

    int runTrue() { return trueRunner.run(true, false, false); }
    bool capture(const char* writer, const char* bytes, size_t& outSize) {
        KOVAUtils::ProcessRunner runner(writer, "kova-child", "text", bytes);
        if (runner.run(true, true) != 0) return false;
        outSize = runner.getCapturedOutput().size();
        return true;
    }
    bool captureBoth(const char* writer, const char* bytes, size_t& outSize, size_t& errSize) {
        KOVAUtils::ProcessRunner runner(writer, "kova-child", "text", bytes, bytes);
        if (runner.run(true, true, true) != 0) return false;
        outSize = runner.getCapturedOutput().size();
        errSize = runner.getCapturedOutputErr().size();
        return true;
    }
    bool pipeThrough(const char* program, const std::string& input, size_t& outSize) {
        KOVAUtils::ProcessRunner runner(program, "cat");
        runner.setInput(input);
        if (runner.run(true, true) != 0) return false;
        outSize = runner.getCapturedOutput().size();
        return true;
    }
    // The variables are added for every run, as a caller that builds a
    // runner per job does.
    int runTrueWithEnv(size_t variables) {
        KOVAUtils::ProcessRunner runner("/bin/true", "true");
        for (size_t i = 0; i < variables; ++i)
            runner.addEnv("KOVA_BENCH_" + std::to_string(i), "value");
        return runner.run(true, false, false);
    }
};

}  // namespace

int main(int argc, char** argv) {
    return runProcColumn<KovaColumn>(argc, argv);
}
