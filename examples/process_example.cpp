// SPDX-License-Identifier: Apache-2.0
// Running a command with ProcessRunner and printing what it captured.
//
//   process_example [PROGRAM [ARGUMENT]...]
//
// Without arguments it runs a small shell script that writes to both
// streams and exits with status 3. PROGRAM is executed as given: this runner
// does not search PATH (setSearchPath(true) would), so give a full path
// (/bin/ls, not ls).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kovautils/process.h>

int main(int argc, char** argv) {
    std::vector<const char*> arguments;
    if (argc > 1) {
        arguments.assign(argv + 1, argv + argc);
    } else {
        arguments = {"/bin/sh", "-c", "echo \"$GREETING from $0\"; echo 'a warning' >&2; exit 3",
                     "the child"};
    }
    arguments.push_back(nullptr);

    // The first argument is both the program path and the child's argv[0].
    KOVAUtils::ProcessRunner runner(arguments[0], arguments.data());
    runner.addEnv("GREETING", "hello");
    std::printf("running: %s\n", runner.toString().c_str());

    // Wait at most ten seconds for the child and capture both standard
    // output and standard error.
    runner.setTimeout(10000);
    const int status = runner.run(true, true, true);
    if (status == 255 && runner.execError() != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", arguments[0],
                     std::strerror(runner.execError()));
        return 1;
    }
    if (runner.timedOut()) {
        std::fprintf(stderr, "the command did not finish within ten seconds\n");
        return 1;
    }
    if (status < 0) {
        std::fprintf(stderr, "the command could not be run or was killed (signal %d)\n",
                     runner.termSignal());
        return 1;
    }
    std::printf("exit code: %d\n", status);
    std::printf("stdout: %s", runner.getCapturedOutput().c_str());
    std::printf("stderr: %s", runner.getCapturedOutputErr().c_str());
    return 0;
}
