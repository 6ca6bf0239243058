// SPDX-License-Identifier: Apache-2.0
// The words of a load's findings: how the outcome of the loader core
// (parse.h) becomes a ConfDiagnostic, one rule for every caller.
#ifndef KOVAUTILS_SRC_CONF_DIAGNOSE_H
#define KOVAUTILS_SRC_CONF_DIAGNOSE_H

#include "kovautils/conf.h"
#include "parse.h"

#include <string>
#include <string_view>
#include <vector>

namespace KOVAUtils {
namespace conf {

// Makes the finding one about `path` among several files: its message
// begins with the path, escaped, and ": ".
void NameFile(ConfDiagnostic& found, std::string_view path);

// A file that could not be opened or read, errno `error`.
ConfDiagnostic CannotRead(int error);

// A save that failed with errno `error` (ESTALE: replaced since it was
// read; ESPIPE: a stream; EINVAL: no edit begun); `failedAttribute` names
// an extended attribute that could not be carried over.
ConfDiagnostic NotSaved(int error, const std::string& failedAttribute = std::string());

// Why `store` would not read back: kRefused, its message naming the first
// section or key that would not and the rule it breaks.
ConfDiagnostic Refusal(const SectionMap& store);

// Why a load ended as `outcome` says (not kLoaded); a read failure takes
// errno `error`.
ConfDiagnostic LoadFailure(const ParseOutcome& outcome, int error);

// Collects the warnings of one load: pass observer() to the loader, then
// finish() with its outcome. A null list collects nothing and costs no call
// per ignored line.
class WarningList {
public:
    explicit WarningList(std::vector<ConfDiagnostic>* out);
    IgnoredLineObserver observer();
    void finish(const ParseOutcome& outcome);

private:
    static void notify(void* context, size_t line, const char* reason);
    std::vector<ConfDiagnostic>* out_;
};

}  // namespace conf
}  // namespace KOVAUtils

#endif
