// The library's process column: ProcessRunner::run, captured text through
// getCapturedOutput().
//
// Usage: proc_kova spawn RUNS BUDGET_MS TOUCH | capture|both BLAST BYTES

#include <kovautils/process.h>

#include "proc_driver.h"

namespace {

class KovaColumn {
public:
    KOVAUtils::ProcessRunner trueRunner{"/bin/true", "true"};

    int runTrue() { return trueRunner.run(true, false, false); }
    bool capture(const char* blast, const char* bytes, size_t& outSize)
    {
        KOVAUtils::ProcessRunner runner(blast, "blast", bytes);
        if (runner.run(true, true) != 0)
            return false;
        outSize = runner.getCapturedOutput().size();
        return true;
    }
    bool captureBoth(const char* blast, const char* bytes, size_t& outSize, size_t& errSize)
    {
        KOVAUtils::ProcessRunner runner(blast, "blast", bytes, bytes);
        if (runner.run(true, true, true) != 0)
            return false;
        outSize = runner.getCapturedOutput().size();
        errSize = runner.getCapturedOutputErr().size();
        return true;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    return runProcColumn<KovaColumn>(argc, argv);
}
