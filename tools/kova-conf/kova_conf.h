// SPDX-License-Identifier: Apache-2.0
// kova-conf: shared declarations of the command-line tool.
#ifndef KOVA_CONF_TOOL_H
#define KOVA_CONF_TOOL_H

#include <string>
#include <string_view>
#include <vector>

#include <kovautils/conf.h>
#include <kovautils/strutil.h>

namespace kovaconf {

// The exit codes, one meaning each for every command.
enum ExitCode {
    kExitDone = 0,
    kExitNotFound = 1,
    kExitUsage = 2,
    kExitCannotRead = 3,
    kExitRefused = 4,
    kExitSaveFailed = 5,
    kExitNotOfType = 6,
};

// What the command line asked for, after option parsing.
struct Invocation {
    std::string command;
    std::vector<std::string> operands;
    bool hasDefault = false;
    std::string defaultText;  // with --type, as the type prints it
    std::string separators = ", ";
    bool json = false;
    bool noCreate = false;
    bool canonical = false;
    bool strict = false;
    bool dryRun = false;
    std::string prefix;
    std::string type;  // get --type: "bool", "int", "size" or "duration"
    double waitSeconds = 10;
    bool layered = false;            // FILE is a layered name (loadLayered)
    std::vector<std::string> roots;  // --root, in falling precedence; none: the library's
    bool showOrigin = false;         // get, dump: where each value was set
    std::string dropIn;              // set, unset --layered: the drop-in edited
};

// Each command fills `out` with what goes to standard output; the caller
// prints it only when the command succeeds, so an error never leaves half
// an answer on standard output.
int RunGet(const Invocation& inv, std::string& out);
int RunGetInt(const Invocation& inv, std::string& out);
int RunOptions(const Invocation& inv, std::string& out);
int RunSections(const Invocation& inv, std::string& out);
int RunKeys(const Invocation& inv, std::string& out);
int RunDump(const Invocation& inv, std::string& out);
int RunCheck(const Invocation& inv, std::string& out);
int RunSet(const Invocation& inv, std::string& out);
int RunUnset(const Invocation& inv, std::string& out);
int RunRemoveSection(const Invocation& inv, std::string& out);
int RunEmptySection(const Invocation& inv, std::string& out);
int RunMerge(const Invocation& inv, std::string& out);
int RunExport(const Invocation& inv, std::string& out);
int RunCatConfig(const Invocation& inv, std::string& out);

// The FILE operand that names standard input.
constexpr const char kStandardInput[] = "-";

// Whether a file operand names standard input: '-', or /dev/stdin,
// /dev/fd/0 or /proc/self/fd/0, which opened by name would be the file the
// shell redirected from (and an edit would replace it).
bool NamesStandardInput(const std::string& operand);

// The FILE operand as messages name it ("(standard input)" for '-').
std::string DisplayName(const std::string& operand);

// How to load a file for a command that only reads it.
struct ReadOptions {
    bool warnIgnored = false;  // report the lines the format ignores
    bool strict = false;       // and fail the load on them
    // The one section a command reads, when it reads one: the other
    // sections' keys are then not kept (the whole file is still checked).
    const std::string* onlySection = nullptr;
    // The operand is a layered name, read over these roots (the library's
    // loadLayered); null for a file.
    const std::vector<std::string>* layerRoots = nullptr;
    bool origins = false;  // record where each key was set
};

// The options of a load as the command line asks for it: layered over its
// roots, with origins for --show-origin (which reads the whole store).
ReadOptions ReadingOf(const Invocation& inv);

// The roots of a layered name: --root's, or the library's default ones
// (loadLayered's first overload: /etc, /run, /usr/local/lib, /usr/lib).
const std::vector<std::string>& LayerRoots(const Invocation& inv);

// The path of the drop-in that set and unset --layered --drop-in BASE
// edit: <first root>/FILE.d/BASE.conf (<first root>/FILE/BASE.conf for a
// FILE that names a drop-in directory, ending in ".d").
std::string DropInPath(const Invocation& inv);

// Makes the directory of a layered edit's drop-in when it is missing
// (mkdir: atomic, so of two edits one makes it and both use it; it stays,
// as the edit's lock file in it does). Nothing for any other edit.
void MakeDropInDirectory(const Invocation& inv, bool createMissing);

// Where the key's value was set, as --show-origin prints it: PATH:LINE
// ("(standard input):LINE" for standard input), "" when not recorded.
std::string OriginText(KOVAUtils::ConfParser& store, const std::string& section,
                       const std::string& key);

// A finding of a layered load: its message begins with the path of the
// file it is about and ": ". Splits that path off into `path`, so that it
// is reported as PATH:LINE: why, as one file's findings are.
KOVAUtils::ConfDiagnostic WithoutPath(const KOVAUtils::ConfDiagnostic& found,
                                      const std::vector<std::string>& files, std::string& path);

// Loads the file a reading command names into `store` through the
// library's quiet load (standard input: its text, read whole). Reports what
// went wrong on standard error, with the warnings `options` asks for;
// returns an exit code.
int LoadForReading(const std::string& operand, const ReadOptions& options,
                   KOVAUtils::ConfParser& store);

// LoadForReading of FILE (operands[0]) for a command that reads only the
// section named by operands[1].
int LoadOneSection(const Invocation& inv, KOVAUtils::ConfParser& store);

// The store in the canonical layout (ConfParser::saveFile's).
bool CanonicalText(KOVAUtils::ConfParser& store, std::string& out);

// The value of section/key read as `type` (see Invocation::type), in the
// words get --type prints; false when it is not of that type.
bool TypedText(KOVAUtils::ConfParser& store, const std::string& section, const std::string& key,
               const std::string& type, std::string& text);

// What EditedFile::save gives when the file was replaced by another
// program since it was read: the command is to be run again on it.
constexpr int kRedoEdit = -1;

// A file that a changing command edits through a ConfFileEdit (its path
// resolved once, locked from its load to its save, exactly the file read
// replaced); standard input, a FIFO and a dry run of a missing file are
// edited in memory only.
class EditedFile {
public:
    EditedFile() = default;
    EditedFile(const EditedFile&) = delete;
    EditedFile& operator=(const EditedFile&) = delete;

    // Opens, locks and loads the operand. With `createMissing` a missing
    // file is an empty store (made empty, and removed again unless the edit
    // is saved). With --dry-run nothing is created and the save only shows
    // the edit. Reports failures; returns an exit code.
    int open(const Invocation& inv, bool createMissing);

    KOVAUtils::ConfParser& store() { return inMemory_ ? memory_ : edit_.store(); }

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
    const std::string& original() const { return inMemory_ ? input_ : edit_.originalText(); }
    int reportBeginFailure(const KOVAUtils::ConfDiagnostic& error,
                           const std::vector<KOVAUtils::ConfDiagnostic>& warnings,
                           double waitSeconds);

    std::string path_;
    std::string name_;
    bool toStandardOutput_ = false;
    bool dryRun_ = false;
    bool inMemory_ = false;  // no file is replaced: memory_ and input_ hold it
    KOVAUtils::ConfFileEdit edit_;
    KOVAUtils::ConfParser memory_;
    std::string input_;
};

// The store as one JSON object of objects, ending with a newline.
std::string StoreToJson(KOVAUtils::ConfParser& store);

// A JSON string literal (quotes included) for arbitrary bytes: valid UTF-8
// passes through, control bytes are escaped, and every byte that is not
// part of a valid UTF-8 sequence becomes \u00XX with XX its value.
std::string JsonQuote(const std::string& bytes);

// The change from `before` to `after` as `diff -u` prints it (3 lines of
// context, "--- NAME" and "+++ NAME" headers), or "" when they are equal.
std::string UnifiedDiff(std::string_view before, std::string_view after, const std::string& name);

// Why a section, key or value for the file is refused though this library
// would read it back: a CR byte inside, which other readers (Python's text
// mode, say) take for the end of a line. Empty when there is none.
std::string CarriageReturnRefusal(const std::string& section, const std::string& key,
                                  const std::string& value);
// Why a set of `key` to `value` would not read back as given: blanks at
// the ends of either, which reading drops. Empty when there are none; the
// library's save names every other rule the store breaks.
std::string OuterBlankRefusal(const std::string& key, const std::string& value);

// Writes "kova-conf: <what>: <cause>\n" to standard error.
void ReportError(const std::string& what, const std::string& cause);

// Reports that a change to the file `name` is refused because the
// configuration would not read back, for the reason `why`.
void ReportReadBackRefusal(const std::string& name, const std::string& why);

}  // namespace kovaconf

#endif
