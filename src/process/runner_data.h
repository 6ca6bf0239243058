// The private record behind a ProcessRunner, shared by the description
// (runner.cpp) and the execution (run.cpp) of a command.
#ifndef KOVAUTILS_SRC_PROCESS_RUNNER_DATA_H
#define KOVAUTILS_SRC_PROCESS_RUNNER_DATA_H

#include <map>
#include <string>
#include <vector>

#include "captured_text.h"

namespace KOVAUtils {

struct ProcessRunnerData {
    std::string programPath;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    CapturedText capturedOutput;
    CapturedText capturedOutputErr;
};

}  // namespace KOVAUtils

#endif
