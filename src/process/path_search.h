// SPDX-License-Identifier: Apache-2.0
// The files the child tries to execute, built in the parent (the child must
// not allocate): the program path as given, or one path for each directory
// of the PATH the child will see. The child goes through them in its own
// working directory and with its own identity, as execvp would.
#ifndef KOVAUTILS_SRC_PROCESS_PATH_SEARCH_H
#define KOVAUTILS_SRC_PROCESS_PATH_SEARCH_H

#include <string>

namespace KOVAUtils {
namespace process {

// The list searched where the child's environment has no PATH.
constexpr char kDefaultSearchPath[] = "/usr/local/bin:/usr/bin:/bin";

class ProgramCandidates {
public:
    ProgramCandidates() = default;
    ProgramCandidates(const ProgramCandidates&) = delete;
    ProgramCandidates& operator=(const ProgramCandidates&) = delete;
    ~ProgramCandidates();

    // With `search` and a `program` that is not empty and holds no '/':
    // "DIR/program" for each entry of the first PATH in `envp` (else of
    // kDefaultSearchPath), in order, and "program" for an empty entry.
    // Otherwise `program` alone. False when memory runs out (ENOMEM).
    bool build(const std::string& program, bool search, char* const* envp);

    // Null-terminated.
    char* const* list() const { return list_; }

private:
    void* block_ = nullptr;
    char** list_ = nullptr;
};

}  // namespace process
}  // namespace KOVAUtils

#endif
