/*
 * ProcessRunner: run an external program, capture its standard output and
 * standard error, return its exit code.
 *
 * The child gets /dev/null as standard input and for every stream that is
 * not captured, inherits no descriptor above 2, and sees the caller's
 * environment with the variables of addEnv() set over it. The program path
 * is executed as given: PATH is never searched.
 *
 * Runs in one process must not overlap: a waiting run clears SA_NOCLDWAIT
 * on SIGCHLD for its duration, then restores it and reaps the caller's
 * children that ended meanwhile, as the system would have. A run never changes
 * the caller's environment or descriptors. Nothing is thrown but the
 * standard containers' own exceptions when memory runs out.
 */
#ifndef KOVAUTILS_PROCESS_H
#define KOVAUTILS_PROCESS_H

#include <string>

#include "export.h"

namespace KOVAUtils {

struct ProcessRunnerData;

class KOVAUTILS_API ProcessRunner {
public:
    // The program to execute and its argument vector: a0 is what the child
    // sees as argv[0]. The list ends at the first null pointer.
    //   ProcessRunner ls("/bin/ls", "ls", "-l");
    ProcessRunner(const char* programPath, const char* a0 = nullptr,
                  const char* a1 = nullptr, const char* a2 = nullptr,
                  const char* a3 = nullptr, const char* a4 = nullptr,
                  const char* a5 = nullptr, const char* a6 = nullptr,
                  const char* a7 = nullptr, const char* a8 = nullptr);

    // The same with the arguments from a null-terminated array (which must
    // itself not be null).
    ProcessRunner(const char* programPath, const char** argv);

    // Copies every field, captured texts included; the copies are independent.
    ProcessRunner(const ProcessRunner& other);
    ProcessRunner& operator=(const ProcessRunner& other);
    ~ProcessRunner();

    // Appends up to nine arguments, ending at the first null pointer.
    void addArguments(const char* a0, const char* a1 = nullptr, const char* a2 = nullptr,
                      const char* a3 = nullptr, const char* a4 = nullptr,
                      const char* a5 = nullptr, const char* a6 = nullptr,
                      const char* a7 = nullptr, const char* a8 = nullptr);

    // Sets a variable for the child; a later value for the same name wins.
    // An entry the system would reject (empty name, name holding '=') is
    // skipped at run time.
    void addEnv(const std::string& name, const std::string& value);

    // The arguments joined by single blanks, unquoted; the program path
    // and the environment are not part of it.
    std::string toString();

    // What the last waiting, capturing run read from standard output /
    // standard error, byte for byte (NUL bytes included).
    std::string getCapturedOutput();
    std::string getCapturedOutputErr();

    // Starts the program. With waitForChild, drains the captured streams
    // and waits: returns the exit code (0..255; 255 also when the program
    // cannot be executed), or -1 when the child was killed by a signal or
    // could not be waited for. Without waitForChild, returns 0 once the
    // child exists; its streams then go to /dev/null and the captured texts
    // are kept. Returns -1 when a pipe cannot be made (after logging
    // "Failed to create pipe <errno>" at LOG_ERR), when /dev/null cannot be
    // opened, when memory for the arguments or for a capture runs out, or
    // when the child cannot be created; nothing of the run is left open and
    // no child is left unreaped then.
    int run(bool waitForChild, bool captureOutput, bool captureOutputErr);
    // As above with captureOutputErr false.
    int run(bool waitForChild, bool captureOutput);

private:
    ProcessRunnerData* data_;
};

}  // namespace KOVAUtils

#endif
