// kova-conf: shared declarations of the command-line tool.
#ifndef KOVA_CONF_TOOL_H
#define KOVA_CONF_TOOL_H

#include <string>
#include <vector>

#include <kovautils/conf.h>

namespace kovaconf {

// The exit codes, one meaning each for every command.
enum ExitCode {
    kExitDone = 0,
    kExitNotFound = 1,
    kExitUsage = 2,
    kExitCannotRead = 3,
    kExitRefused = 4,
    kExitSaveFailed = 5,
};

// What the command line asked for, after option parsing.
struct Invocation {
    std::string command;
    std::vector<std::string> operands;
    bool hasDefault = false;
    std::string defaultText;
    std::string separators = ", ";
    bool json = false;
    bool noCreate = false;
    bool canonical = false;
};

// Each command fills `out` with what goes to standard output; the caller
// prints it only when the command succeeds, so an error never leaves half
// an answer on standard output.
int runGet(const Invocation& inv, std::string& out);
int runGetInt(const Invocation& inv, std::string& out);
int runOptions(const Invocation& inv, std::string& out);
int runSections(const Invocation& inv, std::string& out);
int runKeys(const Invocation& inv, std::string& out);
int runDump(const Invocation& inv, std::string& out);
int runCheck(const Invocation& inv, std::string& out);
int runSet(const Invocation& inv, std::string& out);
int runUnset(const Invocation& inv, std::string& out);
int runRemoveSection(const Invocation& inv, std::string& out);
int runEmptySection(const Invocation& inv, std::string& out);

// The store as one JSON object of objects, ending with a newline.
std::string storeToJson(KOVAUtils::ConfParser& store);

// A JSON string literal (quotes included) for arbitrary bytes: valid UTF-8
// passes through, control bytes are escaped, and every byte that is not
// part of a valid UTF-8 sequence becomes \u00XX with XX its value.
std::string jsonQuote(const std::string& bytes);

// Writes "kova-conf: <what>: <cause>\n" to standard error.
void reportError(const std::string& what, const std::string& cause);

}  // namespace kovaconf

#endif
