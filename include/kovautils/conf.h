// SPDX-License-Identifier: Apache-2.0
/*
 * ConfParser: a sectioned configuration store.
 *
 * A store holds named sections, each holding key/value pairs; names, keys
 * and values are byte strings. Listings, and so saved files, follow the
 * ascending byte order of the maps below, not the order of insertion.
 *
 * File format, as read:
 *   - a line ends at LF (so CRLF works), the last one may lack it, and a
 *     line of any length is read whole; every line is trimmed of space,
 *     tab, CR and LF; a NUL byte ends the text of its line;
 *   - blank lines and lines starting with '#' or ';' are ignored (a '#'
 *     later in a line is text);
 *   - "[name]" (at least 3 bytes) opens section `name`, blanks inside the
 *     brackets included;
 *   - "key = value" sets key to value in the current section, both
 *     trimmed, split at the first '='; an empty key makes the line ignored;
 *     a later line for the same key wins;
 *   - any other line is ignored, among them the lines without '=' indented
 *     deeper than the key line above them, which other INI dialects read
 *     as the value continued (kContinuationLine; edits keep them with
 *     their key, see the saving contract).
 * A key/value line before the first header, or a header repeating a
 * section name, makes the whole load fail.
 *
 * File format, as written: "[name]\n" for each section, then "key=value\n"
 * for each of its keys; nothing else.
 *
 * Errors are results (false, the caller's default, an empty vector); no
 * exception is thrown but the standard containers' own when memory runs
 * out. Calls on one object must not overlap; objects share nothing.
 */
#ifndef KOVAUTILS_CONF_H
#define KOVAUTILS_CONF_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "export.h"

namespace KOVAUtils {

class ConfFileEdit;

typedef std::map<std::string, std::string> KeyValueMap;
typedef std::map<std::string, KeyValueMap> SectionMap;

// One finding about a configuration file, for a service to report in its
// own words or log: why a load failed, or a line it ignored.
struct KOVAUTILS_API ConfDiagnostic {
    enum Kind {
        kNone,
        kCannotRead,        // the file could not be opened or read (`error`)
        kKeyBeforeSection,  // a key line before the first header (`line`)
        kRepeatedSection,   // a header repeating a section (`line`, `firstLine`)
        kByteOrderMark,     // a warning: the text begins with a UTF-8 mark (line 1)
        kIgnoredLine,       // a warning: a line of no kind (`line`; why in `message`)
        kContinuationLine,  // a warning: a line of a key line's run (updateFile)
        kLockTimeout,       // another edit held the lock for longer than was waited
        kRefused,           // the store would not read back as it is
        kNotSaved,          // the file could not be written (`error`)
        kLockRefused        // the edit lock's file is not one to use, or is missing (`message`)
    };
    Kind kind = kNone;
    unsigned long line = 0;       // 1-based line the finding is about; 0 when none
    unsigned long firstLine = 0;  // kRepeatedSection: the line that opened the section first
    int error = 0;                // errno for kCannotRead and kNotSaved
    std::string message;          // one line, no file name
};

// Where a key's value was set: the file as it was opened ("" for text or
// descriptor loads), and the 1-based line.
struct KOVAUTILS_API ConfOrigin {
    std::string file;
    unsigned long line = 0;
};

// What a typed reader found.
enum class ValueStatus { kFound, kMissing, kInvalid };

class KOVAUTILS_API ConfParser {
public:
    // An empty store.
    ConfParser();

    // An empty store, then loadFromFile(path). When the load fails, a
    // missing file included, the store is empty and "Failed to parse
    // <path>\n" goes to standard error ("(null)" for a null path); the
    // caller cannot tell, so one that may save uses loadFromFile. Never
    // throws for a bad or missing file.
    explicit ConfParser(const char* path);

    // Deep copies: the two objects never share content.
    ConfParser(const ConfParser& other);
    ConfParser& operator=(const ConfParser& other);

    virtual ~ConfParser();

    // True when a section of exactly this name exists, empty or not.
    bool hasSection(const std::string& section);

    // Adds an empty section. Returns false, changing nothing, when the
    // section exists already.
    bool createSection(const std::string& section);

    // Removes every key of the section; the section stays. A missing
    // section is not created.
    void emptySection(const std::string& section);

    // Removes the section with its keys; a missing one is no error.
    void removeSection(const std::string& section);

    // Removes one key of one section and returns true. Returns false,
    // changing nothing, when the section or the key is missing.
    bool removeKey(const std::string& section, const std::string& key);

    // All section names, ascending byte order.
    std::vector<std::string> enumSections();

    // The keys of one section, ascending; empty for a missing section.
    std::vector<std::string> enumSectionKeys(const std::string& section);

    // Copies the stored value into `value` and returns true; returns false
    // and leaves `value` untouched when the section or key is missing.
    bool getValue(const std::string& section, const std::string& key, std::string& value);

    // Replaces the whole store with the content of the file. False, the
    // store untouched, when the file cannot be opened or read (missing,
    // unreadable, a directory, an I/O error, a null path, a FIFO that has
    // no writer: never waits for one); false with an empty store on a
    // format error, after a "loadFromFile: ..." line on standard error.
    // Holds what the store keeps plus one read block: bytes after a NUL are
    // dropped as read, so an endless line costs time, never memory.
    bool loadFromFile(const char* path);

    // loadFromFile(path) without a word on standard error: on failure
    // `error` says why (kCannotRead with errno, or the format error with
    // its line) and the store is left as loadFromFile(path) leaves it.
    // `warnings`, when given, is cleared and gets the ignored lines in
    // order (kIgnoredLine, kContinuationLine), after kByteOrderMark when the
    // text begins with one, also when the load fails.
    bool loadFromFile(const char* path, ConfDiagnostic& error,
                      std::vector<ConfDiagnostic>* warnings = nullptr);
    // loadFromFile(path, error, warnings) for a caller that needs one
    // section: the whole file is read and checked, and fails exactly as
    // loadFromFile would, but the store then holds `section` alone (nothing
    // when the file lacks it), so the other keys cost no memory: a lookup
    // in a large file is cheaper. Prints nothing.
    bool loadSectionFromFile(const char* path, const std::string& section, ConfDiagnostic& error,
                             std::vector<ConfDiagnostic>* warnings = nullptr);
    // The same for the text read from an open descriptor (standard input, a
    // pipe, a socket), from where it stands to its end, a block at a time
    // as loadFromFile reads. The descriptor is neither closed nor rewound;
    // a failed read is kCannotRead with errno (EBADF for a bad one).
    bool loadFromDescriptor(int fd, ConfDiagnostic& error,
                            std::vector<ConfDiagnostic>* warnings = nullptr);
    // The same for a text in memory (kCannotRead never happens).
    bool loadFromText(const std::string& text, ConfDiagnostic& error,
                      std::vector<ConfDiagnostic>* warnings = nullptr);

    // Loads the file on its own, then adds its sections to the store: a
    // key of the file replaces the key of the same name, the other keys
    // stay. False with `error` set and the store unchanged when the file
    // does not load; `error` is reset on success. Prints nothing.
    bool mergeFromFile(const char* path, ConfDiagnostic& error);

    // mergeFromFile of every drop-in of the directory (see "Drop-ins"
    // below), in ascending byte order of the names (a later file wins), as
    // one merge: when one file fails, nothing is merged and `error` is that
    // file's, its message beginning with "NAME: ". A missing directory
    // merges nothing and gives true; one that cannot be read gives
    // kCannotRead. `error` is reset on success.
    bool mergeDirectory(const char* directory, ConfDiagnostic& error);

    // Drop-ins: the regular files of a directory whose names end in
    // ".conf" and do not start with '.' (not recursive). Links are
    // followed; a name that is no regular file (a FIFO, a device, a link to
    // one) is skipped and never opened: a link is looked at through an
    // O_PATH descriptor and only a regular file it leads to is opened, from
    // that descriptor (through /proc/self/fd). A file swapped for a link
    // since the listing is looked at the same way; one swapped for a FIFO
    // or device node itself (not a link) is opened non-blocking, never as
    // the controlling terminal, and closed unread.
    //
    // Layered configuration `name`, a relative path ("foo/foo.conf"), over
    // roots in falling precedence (by default /etc, /run, /usr/local/lib,
    // /usr/lib). The main file is ROOT/name of the first root that has it;
    // it is masked (not read, nor any lower one) when that file is empty or
    // a link to /dev/null. The drop-ins are those of ROOT/name.d/ of every
    // root: of one file name, the highest root's is taken, and masks that
    // name when it is empty or a link to /dev/null. They are read after the
    // main file, in byte order of their names whatever their root; a masked
    // main file masks no drop-in. A name ending in ".d" is a drop-in
    // directory itself: no main file, its drop-ins are ROOT/name/*.conf. A
    // name that is neither a regular file nor masking (a directory, a
    // device, a FIFO) is left out as if missing, never opened. Every file
    // is opened as a drop-in is, and applied as mergeFromFile applies one.
    //
    // The calls below each reset `error`; each message of `error` and
    // `warnings` begins with the path of the file (or directory) it is
    // about and ": ", control bytes in it escaped as \xHH, and `line` is
    // that file's. `warnings`, when given, is cleared, then gets every
    // file's warnings in the order the files are read.

    // The two merges above, with these messages and the warnings.
    bool mergeFromFile(const char* path, ConfDiagnostic& error,
                       std::vector<ConfDiagnostic>* warnings);
    bool mergeDirectory(const char* directory, ConfDiagnostic& error,
                        std::vector<ConfDiagnostic>* warnings);

    // Replaces the store with the layered configuration `name` over `roots`
    // (the first overload: the default roots), as stated above. Nothing
    // found: true and an empty store. False with the store unchanged when a
    // file does not load (its error, its path), or a directory or file
    // cannot be looked at or read (kCannotRead with errno); EINVAL for an
    // empty or absolute `name`. Prints nothing.
    bool loadLayered(const std::string& name, ConfDiagnostic& error,
                     std::vector<ConfDiagnostic>* warnings = nullptr);
    bool loadLayered(const std::string& name, const std::vector<std::string>& roots,
                     ConfDiagnostic& error, std::vector<ConfDiagnostic>* warnings = nullptr);

    // Origins, off by default (loads then cost nothing more). With
    // tracking on, every load and merge records where each key it sets was
    // set (a later file's key takes its own origin); setValue, removeKey,
    // emptySection and removeSection drop the keys' origins; copies keep
    // them. Turning tracking off forgets every origin; turning it on
    // records from the next load on.
    void setTrackOrigins(bool track);
    // The key's origin into `origin`; false, `origin` untouched, when the
    // key is missing or its origin was not recorded. A load only notes
    // origins as it goes; the first getOrigin after it orders them (n log n
    // once), later ones search them.
    bool getOrigin(const std::string& section, const std::string& key, ConfOrigin& origin);

    // updateFile's edit in memory: `edited` becomes the store written as an
    // edit of `original`. The two may be the same string (an edit in
    // place). False, `edited` untouched, when `original` does not load or
    // the store would not read back.
    bool updateText(const std::string& original, std::string& edited);
    // The same, saying why it failed as updateFile(path, error) does: the
    // load's own error for an `original` that does not load, kRefused
    // otherwise. `error` is reset on success.
    bool updateText(const std::string& original, std::string& edited, ConfDiagnostic& error);

    // Typed readers. Each reads the stored value as it is (loading trimmed
    // it) and gives kMissing for a missing section or key, kInvalid for a
    // value of another form; `out` is written only on kFound. None depends
    // on the process's locale.
    // readBool: "1", "yes", "true", "on" or "0", "no", "false", "off", in
    // any ASCII case.
    ValueStatus readBool(const std::string& section, const std::string& key, bool& out);
    // readInteger: an optional sign, then decimal digits or "0x" and hex
    // digits, within the range of long long.
    ValueStatus readInteger(const std::string& section, const std::string& key, long long& out);
    // readInteger within [min, max]: a number outside is kInvalid.
    ValueStatus readInteger(const std::string& section, const std::string& key, long long& out,
                            long long min, long long max);
    // readDouble: a finite number in strtod's syntax (C locale), the whole
    // value; no leading blank, no inf or nan.
    ValueStatus readDouble(const std::string& section, const std::string& key, double& out);
    // readSize: a non-negative decimal number, a fraction allowed, then
    // optionally blanks, one of K M G T P E (powers of 1024) and "B" or
    // "iB", or a "B" alone: "512", "64K", "1.5 GiB", "100 B"; rounded down
    // to bytes; kInvalid above 2^64 - 1.
    ValueStatus readSize(const std::string& section, const std::string& key,
                         unsigned long long& bytes);
    // readDuration: parts of a number and a unit, summed, together
    // ("1m30s") or apart ("1h 30min"); rounded down to microseconds. A
    // number is digits, optionally '.' and more digits (not ".5" or "5.").
    // Units: us usec, ms msec, s sec second seconds, m min minute minutes,
    // h hr hour hours, d day days, w week weeks (case matters; no M or y).
    // A bare number is seconds only as the whole value ("30"); "1h30",
    // "5s5" and a sum that overflows are kInvalid.
    ValueStatus readDuration(const std::string& section, const std::string& key,
                             unsigned long long& microseconds);
    // Each reader applies the free function of its form below (ParseBool,
    // ParseInteger, ParseSize, ParseDuration) to the stored value.
    // readBool's value, or `def` when it is kMissing or kInvalid.
    bool getBool(const std::string& section, const std::string& key, bool def);

    // Appends the file's lines to `lines`, one string per line with its LF
    // when it had one, each cut at its first NUL byte. Returns false, with
    // `lines` as it was, when the file cannot be opened (a FIFO without a
    // writer included) or a read fails.
    bool loadFile(const char* path, std::vector<std::string>& lines);

    // For a trimmed line "[name]" of at least 3 bytes: the name. For any
    // other line: "" (no name is ever empty).
    std::string matchSection(std::string line);

    // Splits a line at its first '=' into trimmed key and value. Returns
    // false, leaving key and value untouched, when there is no '=' or the
    // key would be empty.
    bool matchKeyValue(std::string line, std::string& key, std::string& value);

    // The stored value, or `def` when the section or key is missing (an
    // existing empty value gives "").
    std::string getString(const std::string& section, const std::string& key,
                          const std::string& def);

    // The stored value as a base-10 number (strtol rules: leading blanks,
    // a sign, digits up to the first non-digit; no digits gives 0),
    // saturated at INT_MIN/INT_MAX. `def` only when section or key is missing.
    int getInt(const std::string& section, const std::string& key, int def);

    // Splits the stored value at any byte of `separators` (a run counts as
    // one) into untrimmed options in `out`, which is always cleared first.
    //   value "a b,c", separators ", "  -> true, out == {"a", "b", "c"}
    // Returns false with `out` empty when no option results (missing key,
    // empty value, separators only).
    bool getOptions(const std::string& section, const std::string& key,
                    const std::string& separators, std::vector<std::string>& out);

    // Sets section/key to value. An existing key is always overwritten; a
    // missing section or key is created only when createIfMissing is true,
    // otherwise nothing changes.
    void setValue(const std::string& section, const std::string& key, const std::string& value,
                  bool createIfMissing);
    // As above, storing the value as its decimal text ("-7", "42").
    void setValue(const std::string& section, const std::string& key, int value,
                  bool createIfMissing);

    // The saving contract. saveFile(path), updateFile(path), their forms
    // with `error`, and ConfFileEdit's commits write a file this way; so
    // does kova-conf.
    //
    // What is refused: a store that would not read back as it is, with
    // nothing written: an empty section name; an LF or NUL byte in a name,
    // key or value; a key that is empty, holds '=', or starts with '#' or
    // ';'; a key starting with '[' whose value ends with ']' (judged after
    // trimming, as reading sees them). Blanks at the ends of keys and values
    // are accepted: reading trims them.
    //
    // Atomic and durable: a temporary file in the target's directory is
    // written, fsynced and renamed over the target, and the directory is
    // fsynced, so readers and a crash see the old file or the new one,
    // never a part, and once true is returned the new text and its name are
    // on stable storage. Where the file system allows it (O_TMPFILE: ext4,
    // xfs, btrfs, tmpfs) the temporary file has no name until it is
    // complete and is linked in under a hidden name
    // (".NAME.tmp-XXXXXXXXXXXX") only for the instant before the rename; a
    // kill in that instant, or anywhere on a file system without O_TMPFILE,
    // can leave such a file, which no later save or load trips over.
    //
    // What the file keeps: the new file gets the old one's mode, POSIX
    // access ACL and every extended attribute the process can read (and
    // owner and group where permitted) before it holds the text, and never
    // an ACL the old file lacked (one inherited from the directory's
    // default ACL); when one cannot be carried over the save fails. A new
    // file gets 0666 & ~umask. A hard-linked file is replaced by a new one
    // (its other names keep the old text).
    //
    // Which file is written: the path is resolved once, from directory
    // descriptors, so a link swapped in meanwhile never redirects the save.
    // A symbolic link is followed and stays a link, except where the
    // kernel's rule for shared directories forbids it (applied whether or
    // not the system enables that rule): a link in a sticky, world-writable
    // directory (such as /tmp) that belongs neither to the caller's
    // effective user nor to the directory's owner is refused. Links of
    // /proc (/proc/PID/root, /proc/PID/cwd) are followed as the kernel
    // follows them; one that ends the path (/proc/self/fd/N) is written
    // through in place when it leads to a character device or a pipe, and
    // refused otherwise. Right before the rename the name is checked
    // (without following it) to be the file found still (or free still, for
    // a new file): a file replaced or removed meanwhile fails the save and
    // is never made again by its name.
    //
    // Written in place: a character device (/dev/null) and a FIFO with a
    // reader. When the directory takes no new file, or refuses the rename
    // (another user's file in a sticky directory), but the target is
    // writable, it is rewritten in place, after room for the new text was
    // reserved, and fsynced; but a file with more than one name (hard
    // links) is not (errno EMLINK), since every name would change.
    //
    // Failures: false on any failed step (full disk, failed fsync or
    // rename), for an existing file that the process may not write, for a
    // link loop or a refused link, for a block device, socket or directory,
    // at once for a FIFO without a reader, past the file-size limit (never
    // a SIGXFSZ, nor a SIGPIPE), for a null path (errno EFAULT), when the
    // path now names another file than the one found, and for a refused
    // store. The original file is then unchanged, no temporary file is
    // left, and a refused target is never opened for writing. No terminal
    // is opened as the controlling terminal; nothing is printed.
    //
    // How an edit keeps the text (updateFile, updateText, ConfFileEdit's
    // commit): afterwards the text loads as exactly the store, and every
    // line whose meaning did not change stays byte for byte (comments,
    // blank and ignored lines, order, spacing, line ends). A changed value
    // replaces only the value's bytes in the last line of its key; the
    // lines of removed keys go, and a removed section goes with every line
    // up to the next header; new sections are appended in the layout of
    // saveFile. Runs, as other INI dialects continue a value: the lines
    // after a key line that are indented deeper than it form its run, with
    // the blank and comment lines among them (at any indentation) when a
    // deeper line follows; a header ends a run. When the value changes or
    // the key goes, the lines of its run go too, except key lines (an
    // indented "a>=1" is a key of this store and stays as the store holds
    // it). A new key follows the last run of its section that keeps a key
    // line (the header when none does), with the blanks around '=' of the
    // section's last key line that starts a run ("key=value" in a section
    // without one), and its indentation only when all key lines of the
    // section share it. A text whose first line ends in CRLF gets CRLF on
    // every line the edit writes.

    // Writes the store in the layout above to an open stream, which is
    // neither flushed nor closed. False, writing nothing, for a null stream
    // or a store that the saving contract above refuses; false when a
    // write to the stream fails.
    bool saveFile(FILE* stream);

    // Writes the store to the file by the saving contract above: atomic,
    // durable, the file's mode, owner, ACL and attributes kept, the path
    // resolved once. False, the old file unchanged and no temporary file
    // left, on any failure. Prints nothing.
    bool saveFile(const char* path);

    // Writes the store as an edit of the file's current text, by the
    // saving contract above (how an edit keeps the text), as crash-safely
    // as saveFile(path). A missing file, and a target that is no regular
    // file (its text is never read), is written as saveFile(path) writes
    // it; a hard-linked file is replaced, never rewritten in place (EMLINK).
    // False, changing nothing, when the file cannot be read or does not
    // load, and on any failure of saveFile(path); a file replaced meanwhile
    // by another program is left alone. Takes no lock (see ConfFileEdit).
    bool updateFile(const char* path);

    // saveFile(path) and updateFile(path), saying why they failed in the
    // words of ConfFileEdit::commit: kRefused when the store would not read
    // back (`message` names the section or key and the rule it breaks;
    // nothing is written), kNotSaved (errno) when the file could not be
    // written. updateFile also gives kCannotRead (errno) for a file it
    // cannot read and the load's own error (with its line) for a text that
    // does not load. `error` is reset on success.
    bool saveFile(const char* path, ConfDiagnostic& error);
    bool updateFile(const char* path, ConfDiagnostic& error);

private:
    friend class ConfFileEdit;
    SectionMap* sections_;
};

// One edit of one configuration file while no other edit of it runs: the
// path is resolved once, the edit lock of the file is taken, the file is
// read and loaded through that resolution, and commit replaces exactly the
// file read, as updateFile does.
//
//   ConfFileEdit edit;
//   ConfDiagnostic error;
//   if (!edit.begin("/etc/app.conf", 10, false, error)) { log(error.message); ... }
//   edit.store().setValue("server", "port", "8080", true);
//   if (!edit.commit(error)) { ... }  // ESTALE: replaced meanwhile; begin again
//
// The edit lock, which kova-conf takes too:
//   - It is a write lock of an open file (fcntl F_OFD_SETLK) on the lock
//     file ".NAME.lock" beside the file (in the directory that the path
//     leads to through links; a NAME too long for that gives its first 232
//     bytes, '.', a 64-bit FNV-1a hash of the whole name in hex and
//     ".lock"), opened for reading and writing, never through a link. The
//     kernel lets it go when its holder ends, killed or not.
//   - Every caller that may write the file takes it, whether it replaces
//     the file (it may write the directory) or rewrites it in place (it
//     may not): two edits never hold it at once. A caller that may not
//     write the file takes nothing and waits for nothing (its dry run
//     delays nobody); its commit fails with EACCES.
//   - The lock file gives read and write to its owner and to the classes
//     of users (group, others) that may write the file or, in a directory
//     that is not sticky, the directory, and nothing to anyone else: nobody
//     else can open it, so nobody else can take, hold or delay the lock.
//   - It is made by the first edit of a caller that may write the
//     directory (in a sticky directory: of root, the file's owner or the
//     directory's owner), complete before it has its name: made without a
//     name (O_TMPFILE; else under a private random name), given the file's
//     owner and group where the caller may, and its mode, then linked
//     under its name. A caller that may not make it and finds none fails at
//     once with kLockRefused, whose message says who makes it.
//   - It stays: no edit removes it. A lock file on disk only says that the
//     file has been edited; it holds nothing and may be removed while no
//     edit runs. Removed while an edit holds it, that edit's commit fails
//     with ESTALE (another editor may have made and taken a new one), with
//     nothing written: whether the lock file still holds its name is
//     checked as the last step before the new file is renamed into place
//     or the file is rewritten in place (and right after the lock is
//     taken: one removed while it was waited for is not held, the one that
//     holds the name then is taken instead).
//   - A file found under its name is used as it is or not at all: an empty
//     regular file with one name that grants no more than above and, in a
//     sticky directory, belongs to root, the file's owner or the
//     directory's owner. Anything else there (a link, FIFO, device, socket
//     or directory, a file with data, other names or more rights, a third
//     user's in a sticky directory, one the caller may not open) fails the
//     edit at once with kLockRefused, whose message names what was found,
//     its owner and its mode. No edit ever changes, writes or removes a
//     file it found.
// What each kind of directory gives: in one that only root may write
// (/etc), root's edits make the lock file and replace the file, and the
// file's other writers (its group) rewrite it in place under the same lock
// once the lock file is there. In one that a group may write (not sticky),
// every writer makes or uses the lock file, whoever made it. In a sticky
// one that everyone may write (/tmp), root and the file's owner make the
// lock file and replace the file; its other writers rewrite it in place
// under the same lock. The lock binds only editors that take it; a child
// forked (without exec) while an edit holds it holds it too, until the
// child ends or closes its descriptors.
//
// Failures of begin, with `error`: kLockTimeout when another edit kept the
// lock; kLockRefused at once when the lock file is not one to use, or is
// missing and may not be made here (`message` names it); kCannotRead
// (errno) for a file that cannot be opened or read (missing without
// `create`, a FIFO without a writer, a refused link, one larger than
// memory: EFBIG); kNotSaved (ENOENT) with `create` when a directory on
// the way is missing, so the file cannot be made; or the load's own error
// (with its line). A link the kernel's rule for shared directories forbids
// is never followed.
//
// Failures of commit: kRefused when the store would not read back
// (`message` names the section or key and the rule it breaks, as
// saveFile(path, error) words it; the edit stays begun, nothing is
// written, so the store may be mended and committed again); kNotSaved with
// errno when the save failed, the edit then ended and the file as it was:
// ESTALE when another program replaced or removed the file since it was
// read, or the lock file lost its name (begin again), EACCES when the
// caller may not write it, EINVAL when no edit is begun.
//
// Not copyable. Calls on one object must not overlap. Prints nothing.
class KOVAUTILS_API ConfFileEdit {
public:
    // No edit begun.
    ConfFileEdit();
    // An edit not committed leaves the file as it was (a missing one stays
    // missing) and lets go of the lock.
    ~ConfFileEdit();
    ConfFileEdit(const ConfFileEdit&) = delete;
    ConfFileEdit& operator=(const ConfFileEdit&) = delete;

    // Ends any edit begun before (as the destructor does), then begins one
    // on `path`: waits at most `waitSeconds` for the lock (0 or less: one
    // try), reads the file whole and loads it into store(). With `create` a
    // missing file is an empty store that commit makes (not before: an edit
    // not committed, or cut off by a crash, leaves none; one made meanwhile
    // fails the commit with ESTALE). A character device is not read: its
    // store starts empty; a FIFO or socket with a writer is read as a
    // stream. False, holding no lock: see "Failures of begin" above.
    bool begin(const char* path, double waitSeconds, bool create, ConfDiagnostic& error);
    // The same, with the load's warnings in `warnings` as loadFromFile
    // gives them (cleared first; kByteOrderMark first when the text begins
    // with one), also when the load fails.
    bool begin(const char* path, double waitSeconds, bool create, ConfDiagnostic& error,
               std::vector<ConfDiagnostic>* warnings);

    // The file's content once begin() succeeded; change it, then commit.
    ConfParser& store();
    // The text that begin() read ("" for a missing file, a device, or when
    // no edit was begun).
    const std::string& originalText() const;
    // Whether the file read is a FIFO or socket: its text was taken from it
    // and there is no file to replace, so commit refuses it (kNotSaved,
    // ESPIPE); store().updateText(originalText(), text) gives the edit.
    bool isStream() const;

    // Writes store() as an edit of originalText() by updateFile's rules
    // (a file whose text would not change is left alone), replacing
    // exactly the file read with updateFile's guarantees, and ends the
    // edit (the lock is let go). False: see "Failures of commit" above.
    bool commit(ConfDiagnostic& error);
    // The same, writing store() in saveFile's layout (comments and order go).
    bool commitCanonical(ConfDiagnostic& error);

private:
    struct State;
    State* state_;
};

// The typed readers' rules on any text (a command-line value, an
// environment variable): kFound with `out` written, or kInvalid with `out`
// untouched. The text is taken as it is: no blanks are trimmed.
// ParseBool: "1", "yes", "true", "on" or "0", "no", "false", "off", in any
// ASCII case.
KOVAUTILS_API ValueStatus ParseBool(const std::string& text, bool& out);
// ParseInteger: an optional sign, then decimal digits or "0x" and hex
// digits, within the range of long long.
KOVAUTILS_API ValueStatus ParseInteger(const std::string& text, long long& out);
// ParseSize: as ConfParser::readSize.
KOVAUTILS_API ValueStatus ParseSize(const std::string& text, unsigned long long& bytes);
// ParseDuration: as ConfParser::readDuration, in microseconds.
KOVAUTILS_API ValueStatus ParseDuration(const std::string& text, unsigned long long& microseconds);

// The files that ConfParser::loadLayered(name, roots, ...) reads, in the
// order it reads them, into `files` (cleared first); false with `error`
// as loadLayered gives it when they cannot be listed. Lists and looks at
// names as loadLayered does, but opens no file for reading.
KOVAUTILS_API bool ListLayeredFiles(const std::string& name, const std::vector<std::string>& roots,
                                    std::vector<std::string>& files, ConfDiagnostic& error);

// The roots that ConfParser::loadLayered(name, ...) without roots searches,
// highest precedence first: /etc, /run, /usr/local/lib, /usr/lib. For a
// caller that offers its own roots and falls back to these.
KOVAUTILS_API std::vector<std::string> DefaultLayeredRoots();

}  // namespace KOVAUtils

#endif
