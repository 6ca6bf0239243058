// SPDX-License-Identifier: Apache-2.0
// kova-conf: shared declarations of the command-line tool.
#ifndef KOVA_CONF_TOOL_H
#define KOVA_CONF_TOOL_H

#include <string>
#include <string_view>
#include <vector>

#include <kovautils/conf.h>

#include "sys/edit.h"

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
    bool strict = false;
    bool dryRun = false;
    std::string prefix;
    double waitSeconds = 10;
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
int runMerge(const Invocation& inv, std::string& out);
int runExport(const Invocation& inv, std::string& out);

// The FILE operand that names standard input.
constexpr const char kStandardInput[] = "-";

// How to load a file for a command that only reads it.
struct ReadOptions {
    bool warnIgnored = false;  // report the lines the format ignores
    bool strict = false;       // and fail the load on them
};

// Loads the file a reading command names into `store`, streaming it: the
// text is never held whole, so an endless input costs time, not memory.
// Reports what went wrong on standard error; returns an exit code.
int loadForReading(const std::string& operand, const ReadOptions& options,
                   KOVAUtils::SectionMap& store);

// What EditedFile::save gives when the file was replaced by another
// program since it was read: the command is to be run again on it.
constexpr int kRedoEdit = -1;

// A file that a changing command edits: its path resolved once, held
// locked from its load to its save, its text read once, the store loaded
// from that text, and exactly that file replaced.
class EditedFile {
public:
    EditedFile() = default;
    EditedFile(const EditedFile&) = delete;
    EditedFile& operator=(const EditedFile&) = delete;

    // Opens, locks and loads the operand. With `createMissing` a missing
    // file is an empty store. With --dry-run nothing is created and the
    // save only shows the edit. Reports failures; returns an exit code.
    int open(const Invocation& inv, bool createMissing);

    KOVAUtils::SectionMap& store() { return store_; }

    // Writes the store back as an edit of the text that was read (or, with
    // `canonical`, in the canonical layout). A file whose text would not
    // change is left alone. For standard input or a pipe the edited text
    // goes to `out` instead. With --dry-run nothing is written: `out` gets
    // the edit as a unified diff (empty for none). Reports failures;
    // returns an exit code, or with `mayRedo` kRedoEdit (nothing reported)
    // when another program replaced the file since it was read.
    int save(bool canonical, bool mayRedo, std::string& out);

    // For standard input or a pipe, puts the text as it was read into
    // `out`: a command that changes nothing, or fails once the file is
    // read, still hands the file on, so that a pipeline never loses it.
    void handOnUnchanged(std::string& out) const;

    // The file's name in messages.
    const std::string& name() const { return name_; }

private:
    std::string path_;
    std::string name_;
    bool toStandardOutput_ = false;
    bool dryRun_ = false;
    bool missingDirectory_ = false;
    KOVAUtils::sys::FileEdit edit_;
    std::string original_;
    KOVAUtils::SectionMap store_;
};

// The store as one JSON object of objects, ending with a newline.
std::string storeToJson(const KOVAUtils::SectionMap& store);

// A JSON string literal (quotes included) for arbitrary bytes: valid UTF-8
// passes through, control bytes are escaped, and every byte that is not
// part of a valid UTF-8 sequence becomes \u00XX with XX its value.
std::string jsonQuote(const std::string& bytes);

// The change from `before` to `after` as `diff -u` prints it (3 lines of
// context, "--- NAME" and "+++ NAME" headers), or "" when they are equal.
std::string unifiedDiff(std::string_view before, std::string_view after, const std::string& name);

// Why a section, key or value for the file is refused though this library
// would read it back: a CR byte inside, which other readers (Python's text
// mode, say) take for the end of a line. Empty when there is none.
std::string carriageReturnRefusal(const std::string& section, const std::string& key,
                                  const std::string& value);
// Why a set of `key` to `value` in `section` would not read back as given:
// the one rule it breaks, naming the operand, or "" when it reads back.
std::string entryRefusal(const std::string& section, const std::string& key,
                         const std::string& value);
// The same for a section name alone.
std::string sectionRefusal(const std::string& section);

// Writes "kova-conf: <what>: <cause>\n" to standard error.
void reportError(const std::string& what, const std::string& cause);

}  // namespace kovaconf

#endif
