// SPDX-License-Identifier: Apache-2.0
// What execve needs, built in the parent before the child exists: the
// child shares the caller's memory until exec and must not allocate.
#ifndef KOVAUTILS_SRC_PROCESS_EXEC_IMAGE_H
#define KOVAUTILS_SRC_PROCESS_EXEC_IMAGE_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace KOVAUtils {
namespace process {

// True when `text` holds a NUL byte: as a C string it would end there, and
// mean another program, argument or variable than the one asked for.
bool HoldsNul(const std::string& text);

// One block holds both pointer arrays and every string copy.
class ExecImage {
public:
    ExecImage() = default;
    ExecImage(const ExecImage&) = delete;
    ExecImage& operator=(const ExecImage&) = delete;
    ~ExecImage();

    // The argument vector, and the environment `inherited` with each entry
    // of `variables` set over it: in the place of the first inherited entry
    // of its name, as setenv(name, value, 1) would set it, with every later
    // inherited entry of that name left out; appended, in the map's order,
    // when none is inherited. An entry setenv would reject (empty name, a
    // name holding '='), and one whose name or value holds a NUL byte, is
    // left out. Every inherited entry whose name is in `removed` is left
    // out too; `inherited` may be null (nothing inherited). O((n + m) log
    // m) for n inherited and m added variables. False when memory runs out.
    bool build(const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& variables, char* const* inherited,
               const std::set<std::string, std::less<>>& removed);

    char** argv() const { return argv_; }
    char** envp() const { return envp_; }

private:
    void* block_ = nullptr;
    char** argv_ = nullptr;
    char** envp_ = nullptr;
};

}  // namespace process
}  // namespace KOVAUtils

#endif
