// SPDX-License-Identifier: Apache-2.0
// Layered loads over several roots, where each key came from, and what
// the merges never open or print raw.
#include <kovautils/conf.h>

#include "conf_dump.h"
#include "conf_reference.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using kova_test::ScratchDir;
using kova_test::WriteWholeFile;
using KOVAUtils::ConfDiagnostic;
using KOVAUtils::ConfOrigin;
using KOVAUtils::ConfParser;

using kova_test::OneLineDump;

namespace {

// Entries of a tree: a file's text, or one of these markers.
const char kNullLink[] = "<link to /dev/null>";
// MakeTree compares an entry's text with these markers by content, so a file cannot hold exactly
// one of these strings as its text.
const char kDirectory[] = "<directory>";
const char kFifo[] = "<fifo>";

// The path is relative to the base handed to MakeTree. Directories on the way need no entry of
// their own.
struct Entry {
    std::string path;
    std::string text;
};

// Makes each entry under `base`, with the directories it needs.
bool MakeTree(const std::string& base, const std::vector<Entry>& entries) {
    // Entries are made in the order given, and a directory marker must come before entries beneath
    // it: "30-dir.conf" stands ahead of "30-dir.conf/40.conf", since the other order would create
    // the directory as a parent first and then fail on the marker's own mkdir.
    for (const Entry& entry : entries) {
        const std::string path = base + "/" + entry.path;
        // The search starts just behind "base/", so the base itself must exist already. For
        // "etc/foo/foo.conf" the loop makes base/etc, then base/etc/foo, and stops before the last
        // component.
        for (size_t slash = path.find('/', base.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            // The result is ignored because a parent often exists from an earlier entry. A parent
            // that really could not be made shows up when the entry itself fails below.
            mkdir(path.substr(0, slash).c_str(), 0755);
        }
        bool made;
        if (entry.text == kNullLink) {
            made = symlink("/dev/null", path.c_str()) == 0;
        } else if (entry.text == kDirectory) {
            made = mkdir(path.c_str(), 0755) == 0;
        } else if (entry.text == kFifo) {
            made = mkfifo(path.c_str(), 0644) == 0;
        } else {
            made = WriteWholeFile(path, entry.text);
        }
        if (!made) {
            return false;
        }
    }
    return true;
}

// The roots of every case, highest first; "lib" stands for the vendor's.
const std::vector<std::string> kRootNames = {"etc", "run", "lib"};

TEST(ConfLayeredTest, TreesOfRoots) {
    const struct {
        const char* name;
        std::string layered;
        std::vector<Entry> tree;
        std::vector<std::string> files;  // relative to the scratch directory
        // The expected content as OneLineDump prints it, with sections and keys in sorted order;
        // an empty string means a store without sections.
        std::string store;
    } cases[] = {
        {"the highest root's main file alone is read",
         "foo/foo.conf",
         {{"lib/foo/foo.conf", "[s]\na=lib\nb=lib\n"}, {"etc/foo/foo.conf", "[s]\na=etc\n"}},
         {"etc/foo/foo.conf"},
         "[s] a=etc"},
        {"an empty main file masks the lower ones",
         "foo/foo.conf",
         {{"etc/foo/foo.conf", ""}, {"lib/foo/foo.conf", "[s]\na=lib\n"}},
         {},
         ""},
        {"a link to /dev/null masks the lower ones",
         "foo/foo.conf",
         {{"run/foo/foo.conf", kNullLink}, {"lib/foo/foo.conf", "[s]\na=lib\n"}},
         {},
         ""},
        {"a directory in place of the main file is passed over",
         "foo/foo.conf",
         {{"etc/foo/foo.conf", kDirectory}, {"lib/foo/foo.conf", "[s]\na=lib\n"}},
         {"lib/foo/foo.conf"},
         "[s] a=lib"},
        {"drop-ins of every root in name order, the highest root's of one name",
         "foo/foo.conf",
         {{"lib/foo/foo.conf", "[s]\na=main\nm=main\n"},
          {"lib/foo/foo.conf.d/10-a.conf", "[s]\na=lib10\nlib10=1\n"},
          {"lib/foo/foo.conf.d/20-b.conf", "[s]\nb=lib20\n"},
          {"lib/foo/foo.conf.d/30-c.conf", "[s]\nc=lib30\n"},
          {"etc/foo/foo.conf.d/10-a.conf", "[s]\na=etc10\n"},
          {"etc/foo/foo.conf.d/30-c.conf", ""},
          {"run/foo/foo.conf.d/20-b.conf", kNullLink},
          {"run/foo/foo.conf.d/15-r.conf", "[s]\na=run15\n[t]\nx=1\n"}},
         {"lib/foo/foo.conf", "etc/foo/foo.conf.d/10-a.conf", "run/foo/foo.conf.d/15-r.conf"},
         "[s] a=run15 m=main[t] x=1"},
        {"a masked main file leaves the drop-ins live",
         "foo/foo.conf",
         {{"etc/foo/foo.conf", kNullLink},
          {"lib/foo/foo.conf", "[s]\nmain=1\n"},
          {"lib/foo/foo.conf.d/10.conf", "[s]\ndrop=1\n"}},
         {"lib/foo/foo.conf.d/10.conf"},
         "[s] drop=1"},
        {"hidden, other suffixes and what is no regular file are never read",
         "foo/foo.conf",
         {{"lib/foo/foo.conf.d/.hidden.conf", "[s]\nhidden=1\n"},
          {"lib/foo/foo.conf.d/20.conf.bak", "[s]\nbak=1\n"},
          {"lib/foo/foo.conf.d/.conf", "[s]\ndot=1\n"},
          {"lib/foo/foo.conf.d/30-dir.conf", kDirectory},
          {"lib/foo/foo.conf.d/30-dir.conf/40.conf", "[s]\nnested=1\n"},
          {"lib/foo/foo.conf.d/50-fifo.conf", kFifo},
          {"lib/foo/foo.conf.d/60.conf", "[s]\nlive=1\n"}},
         {"lib/foo/foo.conf.d/60.conf"},
         "[s] live=1"},
        {"a name ending in .d is a drop-in directory",
         "foo.d",
         {{"etc/foo.d/20-etc.conf", "[s]\na=etc\n"},
          {"lib/foo.d/10-lib.conf", "[s]\na=lib\nb=lib\n"},
          {"lib/foo.d.d/30.conf", "[s]\nc=never\n"}},
         {"lib/foo.d/10-lib.conf", "etc/foo.d/20-etc.conf"},
         "[s] a=etc b=lib"},
        {"nothing found", "foo/foo.conf", {{"lib/bar/bar.conf", "[s]\na=1\n"}}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps one tree's files from showing up in the next.
        ScratchDir dir;
        ASSERT_TRUE(MakeTree(dir.path(), c.tree));
        std::vector<std::string> roots;
        for (const std::string& root : kRootNames) {
            // A root is passed even when the tree has nothing under it, so most cases also cover
            // roots that do not exist and must be skipped without an error.
            roots.push_back(dir.file(root));
        }
        std::vector<std::string> expected;
        for (const std::string& file : c.files) {
            expected.push_back(dir.file(file));
        }
        ConfDiagnostic error;
        // The error, the list and later the warnings start with leftovers, so the checks fail if a
        // successful call does not reset what it was given.
        error.kind = ConfDiagnostic::kRefused;
        std::vector<std::string> files{"stale"};
        EXPECT_TRUE(KOVAUtils::ListLayeredFiles(c.layered, roots, files, error)) << error.message;
        EXPECT_EQ(files, expected);
        EXPECT_EQ(error.kind, ConfDiagnostic::kNone);

        ConfParser conf;
        // A layered load replaces the store and does not add to it: this key must be gone
        // afterwards, even in the cases where no file is found and the dump is empty.
        conf.setValue("old", "k", "v", true);
        error.kind = ConfDiagnostic::kRefused;
        std::vector<ConfDiagnostic> warnings(2);
        EXPECT_TRUE(conf.loadLayered(c.layered, roots, error, &warnings)) << error.message;
        EXPECT_EQ(error.kind, ConfDiagnostic::kNone);
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(OneLineDump(conf), c.store);
    }
}

// A file that does not load fails the whole load, naming itself and its
// line, with the store as it was; warnings name their files too.
TEST(ConfLayeredTest, FailuresAndWarningsNameTheirFile) {
    ScratchDir dir;
    ASSERT_TRUE(MakeTree(dir.path(), {{"lib/app.conf", "[s]\na=1\n  continued\n"},
                                      {"etc/app.conf.d/10.conf", "[s]\nnoise\n"},
                                      {"etc/app.conf.d/20.conf", "[s]\n\nk=v\n[s]\n"}}));
    // etc holds drop-ins but no app.conf, so the main file comes from lib and the drop-ins from
    // etc.
    const std::vector<std::string> roots = {dir.file("etc"), dir.file("lib")};
    ConfParser conf;
    conf.setValue("old", "k", "v", true);
    ConfDiagnostic error;
    std::vector<ConfDiagnostic> warnings;
    EXPECT_FALSE(conf.loadLayered("app.conf", roots, error, &warnings));
    EXPECT_EQ(error.kind, ConfDiagnostic::kRepeatedSection);
    EXPECT_EQ(error.line, 4u);
    EXPECT_EQ(error.message, dir.file("etc/app.conf.d/20.conf") +
                                 ": section [s] repeated; first opened at line 1");
    EXPECT_EQ(OneLineDump(conf), "[old] k=v");
    // The two files read before the failing one have already given their warnings, and these are
    // kept although the load failed.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].kind, ConfDiagnostic::kContinuationLine);
    EXPECT_EQ(warnings[0].line, 3u);
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the file's path and the finding.
    EXPECT_EQ(warnings[0].message.rfind(dir.file("lib/app.conf") + ": a continuation", 0), 0u);
    EXPECT_EQ(warnings[1].message, dir.file("etc/app.conf.d/10.conf") + ": no '='");

    // With the repeated header gone, the same call on the same objects succeeds; the warnings
    // about the other two files do not stop it.
    ASSERT_TRUE(WriteWholeFile(dir.file("etc/app.conf.d/20.conf"), "[s]\nk=v\n"));
    EXPECT_TRUE(conf.loadLayered("app.conf", roots, error, &warnings));
    EXPECT_EQ(error.kind, ConfDiagnostic::kNone);
    EXPECT_EQ(OneLineDump(conf), "[s] a=1 k=v");

    // The merges with warnings say the same; the two-argument ones keep
    // their words.
    const std::string dropIns = dir.file("etc/app.conf.d");
    // The new file sorts behind 10.conf and 20.conf and fails at its first line, so the merge has
    // already passed the good drop-ins when it stops.
    ASSERT_TRUE(WriteWholeFile(dropIns + "/30.conf", "k=v\n"));
    EXPECT_FALSE(conf.mergeDirectory(dropIns.c_str(), error, &warnings));
    EXPECT_EQ(error.message, dropIns + "/30.conf: key line before the first section header");
    // Just the warning about 10.conf. The two from the layered load before it were cleared and not
    // added to.
    EXPECT_EQ(warnings.size(), 1u);
    // Without the warnings argument, the message names the drop-in by its bare file name instead
    // of its full path.
    EXPECT_FALSE(conf.mergeDirectory(dropIns.c_str(), error));
    EXPECT_EQ(error.message, "30.conf: key line before the first section header");
    const std::string file = dropIns + "/30.conf";
    EXPECT_FALSE(conf.mergeFromFile(file.c_str(), error, &warnings));
    EXPECT_EQ(error.message, file + ": key line before the first section header");
    // The failing line is reported as the error and not also as a warning, and the directory
    // merge's warning is gone.
    EXPECT_TRUE(warnings.empty());
    EXPECT_FALSE(conf.mergeFromFile(file.c_str(), error));
    EXPECT_EQ(error.message, "key line before the first section header");
    // Four failed merges have run since the last good load, two of them over drop-ins that were
    // fine by themselves, and none has changed the store.
    EXPECT_EQ(OneLineDump(conf), "[s] a=1 k=v");

    // A stale error goes on success.
    EXPECT_TRUE(conf.mergeDirectory(dir.file("none").c_str(), error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kNone);
    EXPECT_EQ(error.message, "");

    // The name is looked up beneath each root, so an absolute one is refused with EINVAL, as is an
    // empty one.
    EXPECT_FALSE(conf.loadLayered("/etc/app.conf", roots, error));
    EXPECT_EQ(error.error, EINVAL);
    EXPECT_FALSE(conf.loadLayered("", roots, error));
    EXPECT_EQ(error.error, EINVAL);
    // A root or drop-in directory that cannot be looked at fails the load,
    // naming itself.
    const std::string loop = dir.file("loop");
    // A link to itself makes a path that exists but cannot be resolved, which gives ELOOP where a
    // missing root would give ENOENT and be skipped.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("link").c_str(), 0755), 0);
    // The target is relative and is resolved in the link's own directory, so this one points to
    // itself as well; here the root can be read and its main file cannot.
    ASSERT_EQ(symlink("app.conf", dir.file("link/app.conf").c_str()), 0);
    const struct {
        std::vector<std::string> roots;
        std::string message;
    } looped[] = {
        {{loop, dir.file("lib")}, loop + ": cannot read: Too many levels of symbolic links"},
        {{dir.file("link"), dir.file("lib")},
         dir.file("link/app.conf") + ": cannot read: Too many levels of symbolic links"},
    };
    // Both cases put the readable lib behind the broken root. The load must not fall back to it,
    // because that would quietly use lower settings in place of ones that could not be read.
    for (const auto& c : looped) {
        std::vector<std::string> files{"stale"};
        EXPECT_FALSE(conf.loadLayered("app.conf", c.roots, error));
        EXPECT_EQ(error.error, ELOOP);
        EXPECT_EQ(error.message, c.message);
        EXPECT_FALSE(KOVAUtils::ListLayeredFiles("app.conf", c.roots, files, error));
        // On failure the list comes back empty, with neither its old content nor the files found
        // up to then.
        EXPECT_TRUE(files.empty());
    }
    EXPECT_EQ(OneLineDump(conf), "[s] a=1 k=v");
}

// The roots of a load without roots, in the order a distribution layers
// them: the administrator's, the running system's, then the vendor's.
TEST(ConfLayeredTest, DefaultRootsInFallingPrecedence) {
    const std::vector<std::string> expected{"/etc", "/run", "/usr/local/lib", "/usr/lib"};
    EXPECT_EQ(KOVAUtils::DefaultLayeredRoots(), expected);
}

// Puts an origin into one string, "file:line", or "none (untouched)" when there is none. The file
// name is filled in beforehand, so that second form also proves that getOrigin leaves its argument
// alone when it returns false.
std::string Where(ConfParser& conf, const std::string& section, const std::string& key) {
    ConfOrigin origin;
    origin.file = "untouched";
    if (!conf.getOrigin(section, key, origin)) {
        return "none (" + origin.file + ")";
    }
    return origin.file + ":" + std::to_string(origin.line);
}

TEST(ConfOriginTest, EveryLoadRecordsWhereEachKeyWasSet) {
    ScratchDir dir;
    ASSERT_TRUE(MakeTree(dir.path(), {{"base.conf", "# base\n[s]\na=1\nb=1\n"},
                                      {"over.conf", "[s]\n\nb=2\n[t]\nc=2\n"},
                                      {"lib/app.conf", "[s]\na=main\n"},
                                      {"lib/app.conf.d/10.conf", "[t]\nc=drop\n"}}));
    const std::string base = dir.file("base.conf");
    const std::string over = dir.file("over.conf");
    ConfParser conf;
    ConfDiagnostic error;
    ASSERT_TRUE(conf.loadFromFile(base.c_str(), error));
    EXPECT_EQ(Where(conf, "s", "a"), "none (untouched)") << "tracking is off by default";

    conf.setTrackOrigins(true);
    // The file is loaded again so that its keys are set while tracking is on.
    ASSERT_TRUE(conf.loadFromFile(base.c_str(), error));
    EXPECT_EQ(Where(conf, "s", "a"), base + ":3");
    ASSERT_TRUE(conf.mergeFromFile(over.c_str(), error));
    // over.conf does not mention a, so a keeps its origin in base.conf, while b, which both files
    // set, moves to the later one.
    EXPECT_EQ(Where(conf, "s", "a"), base + ":3");
    EXPECT_EQ(Where(conf, "s", "b"), over + ":3");
    EXPECT_EQ(Where(conf, "t", "c"), over + ":5");
    EXPECT_EQ(Where(conf, "s", "missing"), "none (untouched)");

    // Copies keep them, pointing into their own store.
    ConfParser copy(conf);
    ConfParser assigned;
    // Assignment is tried apart from the copy constructor, since each has to carry the origins
    // over by itself. Both are taken before the edits below.
    assigned = conf;
    // A value set by the program comes from no file, so overwriting b has to drop its origin.
    // Removing a and adding it again must not bring the old origin back either.
    conf.setValue("s", "b", "set", false);
    conf.removeKey("s", "a");
    conf.setValue("s", "a", "again", true);
    EXPECT_EQ(Where(conf, "s", "b"), "none (untouched)");
    EXPECT_EQ(Where(conf, "s", "a"), "none (untouched)");
    EXPECT_EQ(Where(conf, "t", "c"), over + ":5");
    // The edits were made to conf after the copies were taken, so both copies must still give the
    // files and lines of that time.
    for (ConfParser* other : {&copy, &assigned}) {
        EXPECT_EQ(Where(*other, "s", "a"), base + ":3");
        EXPECT_EQ(Where(*other, "s", "b"), over + ":3");
    }
    // Removing a section has to forget the origins of the keys in it, or the new c would seem to
    // come from over.conf.
    conf.removeSection("t");
    conf.setValue("t", "c", "new", true);
    EXPECT_EQ(Where(conf, "t", "c"), "none (untouched)");
    EXPECT_EQ(Where(copy, "t", "c"), over + ":5");

    ASSERT_TRUE(conf.loadFromText("[s]\n\na=text\na=again\n", error));
    EXPECT_EQ(Where(conf, "s", "a"), ":4") << "the later line of a key";
    ASSERT_TRUE(conf.mergeDirectory(dir.file("lib/app.conf.d").c_str(), error));
    // The origin holds the full path, although error messages of this same two-argument merge give
    // only the file name.
    EXPECT_EQ(Where(conf, "t", "c"), dir.file("lib/app.conf.d/10.conf") + ":2");
    ASSERT_TRUE(conf.loadLayered("app.conf", {dir.file("lib")}, error));
    EXPECT_EQ(Where(conf, "s", "a"), dir.file("lib/app.conf") + ":2");
    EXPECT_EQ(Where(conf, "t", "c"), dir.file("lib/app.conf.d/10.conf") + ":2");

    // A failed merge records nothing.
    ASSERT_TRUE(WriteWholeFile(over, "[s]\na=bad\n[s]\n"));
    EXPECT_FALSE(conf.mergeFromFile(over.c_str(), error));
    EXPECT_EQ(Where(conf, "s", "a"), dir.file("lib/app.conf") + ":2");

    // Switching tracking off takes effect at once for keys that are already loaded, not just for
    // later loads.
    conf.setTrackOrigins(false);
    EXPECT_EQ(Where(conf, "s", "a"), "none (untouched)");
}

// Drop-ins of keys drawn from a small set, in runs that ascend and runs
// that do not, over a store that already holds some: the merge equals the
// naive model's file-by-file layering, and each key's origin is the last
// file and line that set it.
TEST(ConfOriginTest, MergedDropInsMatchTheModel) {
    ScratchDir dir;
    // The seed is fixed, so each run draws the same files and a failing round can be repeated.
    unsigned state = 7;
    const auto next = [&state](unsigned below) {
        // Unsigned arithmetic wraps without undefined behaviour, which this step relies on. The
        // result comes from the upper bits because the low bits of such a generator repeat after
        // short periods. The argument must not be 0, as it is the divisor.
        state = state * 1103515245u + 12345u;
        return (state >> 16) % below;
    };
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const std::string dropIns = dir.file("round" + std::to_string(round));
        ASSERT_EQ(mkdir(dropIns.c_str(), 0755), 0);
        kova_reference::Store model;
        // Stands for the value that is put into the real store before the merge; both sides must
        // start out the same.
        model["s1"]["k05"] = "before";
        // Maps section and key to the "file:line" expected from Where. Later writes overwrite
        // earlier ones, so the last one stays.
        std::map<std::pair<std::string, std::string>, std::string> where;
        const int files = 1 + static_cast<int>(next(6));
        for (int f = 0; f < files; ++f) {
            // Numbers from 10 to 15 have the same width, so the byte order of the names is the
            // order in which the files are made, and the model may layer them as it goes.
            const std::string path = dropIns + "/" + std::to_string(10 + f) + ".conf";
            std::string text;
            int line = 0;
            // The section number only rises, by 1 or 2, because a section repeated within one file
            // would make the merge fail. Starting at 0 with a step of 2 gives s0 and s2. The start
            // is below 3, so a file has at least one section.
            for (int s = static_cast<int>(next(3)); s < 3; s += 1 + static_cast<int>(next(2))) {
                const std::string section = "s" + std::to_string(s);
                text += "[" + section + "]\n";
                ++line;
                unsigned key = next(20);
                // Between 0 and 11 key lines; with 0 the section is a bare header, which the merge
                // must still create.
                for (int k = static_cast<int>(next(12)); k > 0; --k) {
                    // Mostly the next key up, now and then anywhere.
                    key = next(4) == 0 ? next(20) : (key + 1 + next(2)) % 20;
                    char name[8];
                    snprintf(name, sizeof name, "k%02u", key);
                    // File number and countdown together make the values written to one section
                    // differ within a round, so a wrong winner shows in the comparison.
                    const std::string value = std::to_string(f) + "." + std::to_string(k);
                    text += std::string(name) + " = " + value + "\n";
                    ++line;
                    where[{section, name}] = path + ":" + std::to_string(line);
                }
            }
            ASSERT_TRUE(WriteWholeFile(path, text));
            kova_reference::Store layer;
            ASSERT_TRUE(kova_reference::ParseConfigText(text, layer));
            for (const auto& section : layer) {
                for (const auto& entry : section.second) {
                    model[section.first][entry.first] = entry.second;
                }
                // Indexing creates the section if it is absent, which brings in headers without
                // keys that the inner loop passes over.
                model[section.first];
            }
        }
        ConfParser conf;
        conf.setTrackOrigins(true);
        conf.setValue("s1", "k05", "before", true);
        ConfDiagnostic error;
        ASSERT_TRUE(conf.mergeDirectory(dropIns.c_str(), error)) << error.message;
        EXPECT_EQ(kova_reference::Snapshot(conf), model);
        for (const auto& set : where) {
            EXPECT_EQ(Where(conf, set.first.first, set.first.second), set.second);
        }
        // If no drop-in wrote this key, its value is still the one from setValue, which has no
        // origin even with tracking on.
        if (where.count({"s1", "k05"}) == 0) {
            EXPECT_EQ(Where(conf, "s1", "k05"), "none (untouched)");
        }
    }
}

// Names and section names quoted in messages keep control bytes out:
// no forged line, no escape sequence reaching a terminal.
TEST(ConfLayeredTest, ControlBytesInMessagesAreEscaped) {
    ScratchDir dir;
    const std::string dropIns = dir.file("app.conf.d");
    ASSERT_EQ(mkdir(dropIns.c_str(), 0755), 0);
    // The name holds a newline and an escape byte but ends in ".conf" and does not start with a
    // dot, so it is read as a drop-in, and its content then fails.
    ASSERT_TRUE(WriteWholeFile(dropIns + "/bad\n\x1b[2Kforged.conf", "k=v\n"));
    ConfParser conf;
    ConfDiagnostic error;
    EXPECT_FALSE(conf.mergeDirectory(dropIns.c_str(), error));
    EXPECT_EQ(error.message,
              "bad\\x0a\\x1b[2Kforged.conf: key line before the first section header");
    // A null warnings pointer still picks the overload with three arguments, whose message has the
    // full path. The name has to be escaped on that way too.
    EXPECT_FALSE(conf.mergeDirectory(dropIns.c_str(), error, nullptr));
    EXPECT_EQ(error.message, dropIns +
                                 "/bad\\x0a\\x1b[2Kforged.conf: key line before the first "
                                 "section header");

    // Covers escape and bell, delete, a C1 control encoded as UTF-8, the same byte alone, and
    // printable UTF-8, which must pass unchanged. The literals are split after \x9b because the
    // digits that follow would otherwise be taken into the hex escape.
    const struct {
        std::string name;
        std::string shown;
    } names[] = {
        {"a\x1b]52;c;eA==\x07", "a\\x1b]52;c;eA==\\x07"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\xc2\\x9b31m"},
        {"lone \x9b"
         "31m",
         "lone \\x9b31m"},
        {"utf-8 \xc3\xa9 \xe2\x82\xac", "utf-8 \xc3\xa9 \xe2\x82\xac"},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.shown);
        // Opening the section twice is a way to get its name quoted in an error. The first name
        // contains a ']' itself and must still come back whole.
        EXPECT_FALSE(conf.loadFromText("[" + n.name + "]\n[" + n.name + "]\n", error));
        EXPECT_EQ(error.message, "section [" + n.shown + "] repeated; first opened at line 1");
    }
}

// Opens of the device node at `path` seen through inotify.
class OpenWatch {
public:
    // The descriptor is non-blocking so that opens() can read until the queue is empty; a blocking
    // one would hang there when nothing was opened.
    explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watching_ = fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
    }
    ~OpenWatch() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Must be checked before a count is believed: with a failed watch opens() gives 0, which looks
    // just like success.
    bool watching() const { return watching_; }
    // Opens seen since the last call.
    int opens() {
        // The bytes are read in place as inotify_event structures, so the buffer needs that type's
        // alignment.
        alignas(struct inotify_event) char buffer[4096];
        int count = 0;
        ssize_t got;
        while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const struct inotify_event* event = reinterpret_cast<struct inotify_event*>(at);
                // The kernel can also deliver events nobody asked for, such as a queue overflow,
                // so the mask is tested before counting.
                count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                // Events differ in size: a name of len bytes, padding included, may follow the
                // fixed part, and the next event begins behind it.
                at += sizeof(struct inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    int fd_;
    bool watching_ = false;
};

// A drop-in that is a link to a character device, or that becomes one
// between the listing and the open, is never opened; nor does a FIFO make
// anything wait.
TEST(ConfLayeredTest, DevicesSwappedInAreNeverOpened) {
    ScratchDir dir;
    const std::string device = dir.file("device");
    // Making a device node takes privileges that a normal user or a container often lacks, so a
    // refusal skips the test and does not fail it.
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
    }
    OpenWatch watch(device);
    ASSERT_TRUE(watch.watching());
    const std::string dropIns = dir.file("lib/app.conf.d");
    // This also makes the drop-in directory, so it has to run before the link is put there. Nobody
    // writes to the FIFO, so a plain blocking open of it for reading would hang the test.
    ASSERT_TRUE(MakeTree(dir.path(), {{"lib/app.conf.d/10.conf", "[s]\na=1\n"},
                                      {"lib/app.conf.d/30-fifo.conf", kFifo},
                                      {"regular", "[s]\nb=1\n"}}));
    ASSERT_EQ(symlink(device.c_str(), (dropIns + "/20-device.conf").c_str()), 0);
    ConfParser conf;
    ConfDiagnostic error;
    ASSERT_TRUE(conf.mergeDirectory(dropIns.c_str(), error)) << error.message;
    ASSERT_TRUE(conf.loadLayered("app.conf", {dir.file("lib")}, error)) << error.message;
    EXPECT_EQ(OneLineDump(conf), "[s] a=1");
    // Reading the count also empties the queue, so the check at the end covers the swapping phase
    // alone.
    EXPECT_EQ(watch.opens(), 0);

    // 25-swapped.conf flips between a regular file and a link to the
    // device, each by one rename.
    const std::string swapped = dropIns + "/25-swapped.conf";
    const std::string asLink = dir.file("as-link");
    const std::string asFile = dir.file("as-file");
    ASSERT_EQ(symlink(device.c_str(), asLink.c_str()), 0);
    // Written by this thread and read by the swapper, hence atomic.
    std::atomic<bool> stop{false};
    // No ASSERT may stand between here and the join: it would return from the test, and destroying
    // a thread that is still joinable ends the process.
    std::thread swapper([&] {
        for (bool link = false; !stop.load(); link = !link) {
            if (link) {
                symlink(device.c_str(), asLink.c_str());
            } else {
                WriteWholeFile(asFile, "[s]\nswapped=1\n");
            }
            // The rename takes the prepared name away, so each turn makes it anew. It replaces the
            // target in one step, and once the first one is done a reader finds either the file or
            // the link, never a gap.
            rename(link ? asLink.c_str() : asFile.c_str(), swapped.c_str());
        }
    });
    int loads = 0;
    for (int round = 0; round < 2000; ++round) {
        // A new parser for each round, so nothing carries over from an earlier one.
        ConfParser other;
        loads += other.mergeDirectory(dropIns.c_str(), error) ? 1 : 0;
        loads += other.loadLayered("app.conf", {dir.file("lib")}, error) ? 1 : 0;
    }
    // The flag has to be set before the join, or the swapper would loop on and the join would
    // never return.
    stop = true;
    swapper.join();
    // Two loads in each of 2000 rounds. Whichever form the swapped entry had at that moment, it
    // must not make a load fail.
    EXPECT_EQ(loads, 4000);
    EXPECT_EQ(watch.opens(), 0);
}

}  // namespace
