// SPDX-License-Identifier: Apache-2.0
#include <kovautils/conf.h>

#include "scratch_files.h"
#include "update_property.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kova_test::FileText;
using kova_test::ScratchDir;
using kova_test::WriteWholeFile;
using KOVAUtils::ConfParser;

namespace {

// Loads `text`, applies `edit`, updates the file and returns its new text.
struct Edited {
    // What updateFile returned, kept beside the text so that a case can check both the answer and
    // the bytes.
    bool updated;
    std::string text;
};

// A template, so that it takes both the plain function pointers of the case tables and a lambda
// with captures. The parser is loaded from the same file it then updates, so the edits are the
// only difference between the store and the file.
template <class Edit>
Edited UpdateText(const std::string& text, Edit edit) {
    // A new directory for each call, so the listing below can be compared with one exact name.
    ScratchDir dir;
    const std::string path = dir.file("edit.conf");
    EXPECT_TRUE(WriteWholeFile(path, text));
    ConfParser conf(path.c_str());
    edit(conf);
    const bool updated = conf.updateFile(path.c_str());
    // A temporary file left beside the target would add a name to the listing. EXPECT and not
    // ASSERT here, because the ASSERT macros return without a value and this function has to
    // return one.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"edit.conf"}) << "no temporary file may remain";
    return Edited{updated, FileText(path)};
}

// Each case compares the whole file byte for byte, so an edit that also touched a comment, a blank
// or a line end elsewhere would fail as well.
TEST(ConfUpdateTest, GoldenEdits) {
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing.
    typedef void (*Edit)(ConfParser&);
    const struct {
        const char* name;
        // A std::string and not a const char*, because one case holds a NUL byte in the middle and
        // gives its length of 13 bytes explicitly.
        std::string original;
        Edit edit;
        std::string expected;
        // clang-format off
    } cases[] = {
        {"nothing changed keeps every byte", "; top\n\n[a]\r\n  k = v  \r\nbogus\n=x\n[b] # no header\n",
         [](ConfParser&) {}, "; top\n\n[a]\r\n  k = v  \r\nbogus\n=x\n[b] # no header\n"},
        {"changed value replaces only its bytes", "[net]\r\nport = 8080\r\n",
         [](ConfParser& c) { c.setValue("net", "port", "8081", false); }, "[net]\r\nport = 8081\r\n"},
        {"blanks around the value stay", "[a]\n  k\t=\told \t\n",
         [](ConfParser& c) { c.setValue("a", "k", "new", false); }, "[a]\n  k\t=\tnew \t\n"},
        {"empty value filled in place", "[a]\nk =\r\nj= \n",
         [](ConfParser& c) {
             // The new value goes directly behind '='. The blank of "j= " therefore ends up after
             // the value, as "j=w ".
             c.setValue("a", "k", "v", false);
             c.setValue("a", "j", "w", false);
         },
         "[a]\nk =v\r\nj=w \n"},
        {"value emptied", "[a]\nk = v # x\n", [](ConfParser& c) { c.setValue("a", "k", "", false); },
         "[a]\nk = \n"},
        {"repeated key: the last line is rewritten", "[a]\nk=1\n# c\nk=2\n",
         [](ConfParser& c) { c.setValue("a", "k", "9", false); }, "[a]\nk=1\n# c\nk=9\n"},
        {"removed key loses every line", "[a]\nk=1\nj=2\n k = 3\n",
         [](ConfParser& c) { c.removeKey("a", "k"); }, "[a]\nj=2\n"},
        {"removed section up to the next header", "# top\n[a]\nx=1\n# about b\n[b]\ny=2\n",
         [](ConfParser& c) { c.removeSection("a"); }, "# top\n[b]\ny=2\n"},
        {"removed last section without LF", "[a]\nx=1\n[b]\ny=2",
         [](ConfParser& c) { c.removeSection("b"); }, "[a]\nx=1\n"},
        {"emptied section keeps header and comments", "[a]\n# c\nk=1\n; d\nj=2\n[b]\n",
         [](ConfParser& c) { c.emptySection("a"); }, "[a]\n# c\n; d\n[b]\n"},
        {"new key after the last key line, with its line end", "[a]\r\nx=1\r\n\r\n# tail\r\n[b]\n",
         [](ConfParser& c) {
             // z is set before y, yet y=2 is expected first: new keys do not come out in the order
             // of the calls. Both go behind x=1 and ahead of the blank line and the comment, with
             // the CRLF of the lines around them.
             c.setValue("a", "z", "3", true);
             c.setValue("a", "y", "2", true);
         },
         "[a]\r\nx=1\r\ny=2\r\nz=3\r\n\r\n# tail\r\n[b]\n"},
        {"new key after a header without keys", "[a]\n# c\n[b]\n",
         [](ConfParser& c) { c.setValue("a", "k", "v", true); }, "[a]\nk=v\n# c\n[b]\n"},
        {"new key after a last line without LF, in the text's line end", "[a]\r\nk=v",
         [](ConfParser& c) { c.setValue("a", "n", "1", true); }, "[a]\r\nk=v\r\nn=1\r\n"},
        {"new key after a last line without LF whose empty value is filled", "[a]\nk=",
         [](ConfParser& c) {
             // Both edits meet at the unfinished last line: "k=" first gets its value, and then a
             // line end has to be added before n=1, or the two would run together as "k=vn=1".
             c.setValue("a", "k", "v", false);
             c.setValue("a", "n", "1", true);
         },
         "[a]\nk=v\nn=1\n"},
        {"new key after a removed one", "[a]\nj=0\nk=1\n# c\n",
         [](ConfParser& c) {
             // The new key takes the place of the removed last key line, so it stands before "# c"
             // and directly after j=0.
             c.removeKey("a", "k");
             c.setValue("a", "m", "2", true);
         },
         "[a]\nj=0\nm=2\n# c\n"},
        {"new sections appended in order, after an LF", "[m]\nk=v",
         [](ConfParser& c) {
             // The text ends without LF, so one is added before the first new header. Section c is
             // created later than z but is written before it.
             c.createSection("z");
             c.setValue("c", "x", "1", true);
         },
         "[m]\nk=v\n[c]\nx=1\n[z]\n"},
        {"empty file written as saved", "",
         [](ConfParser& c) { c.setValue("s", "k", "v", true); }, "[s]\nk=v\n"},
        {"NUL tail of a line stays", std::string("[a]\nk=v\0junk\n", 13),
         [](ConfParser& c) { c.setValue("a", "k", "w", false); }, std::string("[a]\nk=w\0junk\n", 13)},
        {"removed and created again keeps its place", "[a]\nk=1\n# c\n[b]\n",
         [](ConfParser& c) {
             // Only the store's state at the time of the update counts, not the steps that led to
             // it. Section a exists again by then, so its header and "# c" stay, whereas a section
             // that remains removed loses its comments too.
             c.removeSection("a");
             c.setValue("a", "j", "2", true);
         },
         "[a]\nj=2\n# c\n[b]\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Names the case in each failure below, including those raised inside UpdateText.
        SCOPED_TRACE(c.name);
        const Edited result = UpdateText(c.original, c.edit);
        EXPECT_TRUE(result.updated);
        EXPECT_EQ(result.text, c.expected);
    }
}

// A refused update returns false, prints nothing, and leaves the file and its directory as they
// were. The first two cases are refused for their text, the other two for what the store would
// write into it.
TEST(ConfUpdateTest, RefusalsChangeNothing) {
    typedef void (*Edit)(ConfParser&);
    const struct {
        const char* name;
        std::string original;
        Edit edit;
    } cases[] = {
        {"key line before the first header", "k=v\n[a]\n", [](ConfParser&) {}},
        {"repeated header", "[a]\n[b]\n[a]\n", [](ConfParser&) {}},
        {"store that would not read back", "[a]\nk=v\n",
         [](ConfParser& c) {
             // Written out, this would be the line "x=y=v". A line is split at its first '=', so
             // it would read back as key x with value "y=v".
             c.setValue("a", "x=y", "v", true);
         }},
        {"value that would make a header", "[a]\n[k = v\n",
         [](ConfParser& c) {
             // "[k = v" is a key line with the key "[k". With the new value it would become "[k =
             // w]", which starts with '[' and ends with ']' and so reads as a header.
             c.setValue("a", "[k", "w]", true);
         }},
    };
    // One directory serves all the cases; each of them writes the file anew before its update.
    ScratchDir dir;
    const std::string path = dir.file("edit.conf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfParser conf;
        // Gives the store something that differs from the file, so that false means a refusal even
        // in the cases whose edit does nothing.
        conf.setValue("a", "k", "other", true);
        c.edit(conf);
        ASSERT_TRUE(WriteWholeFile(path, c.original));
        // Capturing starts only after the ASSERT above, which could otherwise return with the
        // capture still active. GetCapturedStderr ends it.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(conf.updateFile(path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(FileText(path), c.original);
        EXPECT_EQ(dir.list(), std::vector<std::string>{"edit.conf"});
    }

    // This store is sound, so the path alone is the reason for the refusals below: a directory, a
    // file in a directory that does not exist, an empty path and a null pointer.
    ConfParser conf;
    conf.setValue("a", "k", "v", true);
    ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0755), 0);
    EXPECT_FALSE(conf.updateFile(dir.file("directory").c_str()));
    EXPECT_FALSE(conf.updateFile(dir.file("none/edit.conf").c_str()));
    EXPECT_FALSE(conf.updateFile(""));
    EXPECT_FALSE(conf.updateFile(nullptr));
}

// Without a file there is no text to keep, so the result has to equal that of saveFile. The
// literal text is checked too, since two equal files could both be wrong; it has section a before
// b although b was made first.
TEST(ConfUpdateTest, MissingFileIsWrittenAsSaved) {
    ScratchDir dir;
    ConfParser conf;
    conf.setValue("b", "k", "v", true);
    conf.createSection("a");
    EXPECT_TRUE(conf.updateFile(dir.file("new.conf").c_str()));
    EXPECT_TRUE(conf.saveFile(dir.file("saved.conf").c_str()));
    EXPECT_EQ(FileText(dir.file("new.conf")), "[a]\n[b]\nk=v\n");
    EXPECT_EQ(FileText(dir.file("new.conf")), FileText(dir.file("saved.conf")));
}

// A device or FIFO has no text to keep: its bytes are never read, so an
// endless one (/dev/zero) costs neither memory nor time, and it is written
// as a save writes it: a FIFO with a reader (and no writer) included.
TEST(ConfUpdateTest, DeviceTextIsNeverRead) {
    KOVAUtils::ConfParser store;
    store.setValue("s", "k", "v", true);
    // The default action of SIGALRM ends the process, which turns a hang into a visible failure.
    alarm(5);  // reading /dev/zero would never end
    EXPECT_TRUE(store.updateFile("/dev/zero"));
    EXPECT_TRUE(store.updateFile("/dev/null"));
    // Cancels the alarm; left pending, it would kill whatever test runs five seconds later.
    alarm(0);
    ScratchDir dir;
    const std::string fifo = dir.file("app.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end is opened before the update, since opening a FIFO for writing waits for a
    // reader, or fails when opened without blocking. O_NONBLOCK lets this open return at once
    // although there is no writer yet.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(store.updateFile(fifo.c_str()));
    char written[64];
    // Reading only after the update works in a single thread because the 8 bytes written fit in
    // the FIFO's buffer.
    const ssize_t got = read(reader, written, sizeof written);
    close(reader);
    // A failed read gives -1, which must not become a huge length, so it counts as empty text and
    // fails the comparison.
    EXPECT_EQ(std::string(written, got > 0 ? static_cast<size_t>(got) : 0), "[s]\nk=v\n");
}

TEST(ConfUpdateTest, KeepsModeAndFollowsLinks) {
    ScratchDir dir;
    const std::string real = dir.file("real.conf");
    ASSERT_TRUE(WriteWholeFile(real, "# mine\n[a]\nk=1\n"));
    // Set with chmod, because the umask would apply to a mode given at creation. A replacement
    // file that did not take over the old mode would show in the check at the end.
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // The link's target is relative, so it resolves from the directory of the link and not from
    // the working directory of the test.
    ASSERT_EQ(symlink("real.conf", dir.file("link.conf").c_str()), 0);
    ConfParser conf(real.c_str());
    conf.setValue("a", "k", "2", false);
    // The store was loaded through the real name and is updated through the link, so the new text
    // has to arrive in the link's target.
    EXPECT_TRUE(conf.updateFile(dir.file("link.conf").c_str()));
    EXPECT_EQ(FileText(real), "# mine\n[a]\nk=2\n");
    struct stat info;
    // lstat looks at the link itself: had the update replaced the link with a regular file, stat
    // would not show it.
    ASSERT_EQ(lstat(dir.file("link.conf").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(real.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// removeKey returns true only when there was a key to remove: a missing section, a missing key and
// a second removal all give false.
TEST(ConfUpdateTest, RemoveKey) {
    ConfParser conf;
    conf.setValue("a", "k", "v", true);
    conf.setValue("a", "j", "w", true);
    EXPECT_FALSE(conf.removeKey("b", "k"));
    EXPECT_FALSE(conf.removeKey("a", "x"));
    EXPECT_TRUE(conf.removeKey("a", "k"));
    EXPECT_FALSE(conf.removeKey("a", "k"));
    EXPECT_EQ(conf.enumSectionKeys("a"), std::vector<std::string>{"j"});
    EXPECT_TRUE(conf.removeKey("a", "j"));
    EXPECT_TRUE(conf.hasSection("a")) << "the section stays when its last key goes";
}

// A random file of sections, keys, comments, blank and ignored lines, CRLF
// and LF ends, blanks around '=', repeated keys; with `continued`, also
// values continued on indented lines, as other dialects write them, with
// comments, blank and key lines among them.
std::string RandomFile(std::mt19937& random, bool continued = false) {
    // Gives 0 to n-1; n must be above 0, since a remainder by zero is undefined. A seed names the
    // same file within one build, but std::shuffle and the order in which the operands of a sum
    // are evaluated may differ between compilers.
    auto pick = [&random](int n) {
        return static_cast<int>(random() % static_cast<unsigned>(n));
    };
    const char* const blanks[] = {"", " ", "\t", "  "};
    // The order matters: the lines ahead of the first header pick only from the first two entries,
    // the comments. The others look like keys or headers but are neither: "=orphan" has no key,
    // "[x] tail" does not end in ']'.
    const char* const ignored[] = {"# comment", "; note",   "junk", "=orphan",
                                   "[unclosed", "[x] tail", ""};
    std::string text;
    // A third of the files end each line in CRLF. In the others about one line in eight does,
    // which gives texts with mixed line ends.
    const bool crlf = pick(3) == 0;
    auto end = [&]() {
        return crlf || pick(8) == 0 ? "\r\n" : "\n";
    };
    for (int i = pick(3); i > 0; --i) {
        text += std::string(ignored[pick(2)]) + end();
    }
    // Shuffled numbers give each header a different name, because a repeated header would make the
    // update refuse the file. There are at most 5 sections, so the index stays within the 6
    // entries.
    std::vector<int> order = {0, 1, 2, 3, 4, 5};
    std::shuffle(order.begin(), order.end(), random);
    for (int s = 0, sections = pick(6); s < sections; ++s) {
        text += std::string(blanks[pick(4)]) + "[s" + std::to_string(order[s]) + "]" + end();
        // Up to six lines share the five names k0 to k4, so repeated keys come up often.
        for (int l = pick(7); l > 0; --l) {
            if (pick(3) == 0) {
                text += std::string(ignored[pick(7)]) + end();
            } else {
                text += std::string(blanks[pick(4)]) + "k" + std::to_string(pick(5)) +
                        blanks[pick(4)] + "=" + blanks[pick(4)] +
                        (pick(4) == 0 ? "" : "v" + std::to_string(pick(100))) + blanks[pick(2)] +
                        end();
                // A run: deeper lines, comments and blank lines among them,
                // and key lines (holding '=') inside it.
                const char* const runLines[] = {"more ", "more ", "# among ", "k"};
                // Without `continued` no number is drawn here, so plain files do not depend on
                // this loop.
                for (int c = continued ? pick(4) : 0; c > 0; --c) {
                    // Kinds 0 to 3 index runLines, where "more " stands twice to be twice as
                    // likely. Kind 4 has no entry there and makes a blank line, so it has to be
                    // tested first.
                    const int kind = pick(5);
                    // A tab below a key line that is itself indented by a tab is not deeper than
                    // it, so runs that end at once come up too.
                    const std::string indent = pick(2) == 0 ? "\t" : "    ";
                    if (kind == 4) {
                        text += std::string(pick(2) == 0 ? "" : "  ") + end();
                    } else {
                        // Kind 3 makes a key line such as "k2 = w". Its number stays below 5, so
                        // it can repeat a key that stands outside the run.
                        text += indent + runLines[kind] + std::to_string(pick(kind == 3 ? 5 : 10)) +
                                (kind == 3 ? " = w" : "") + end();
                    }
                }
            }
        }
    }
    // A quarter of the files that have text lose their last line end, 2 bytes in a CRLF file and 1
    // otherwise. Where a single CRLF ended a mixed file, a lone CR remains as the last byte.
    if (!text.empty() && pick(4) == 0) {
        text.resize(text.size() - (text.back() == '\n' && crlf ? 2 : 1));
    }
    return text;
}

void RandomEdits(std::mt19937& random, ConfParser& conf) {
    auto pick = [&random](int n) {
        return static_cast<int>(random() % static_cast<unsigned>(n));
    };
    // Up to five edits, possibly none. The names reach beyond those RandomFile uses, s0 to s5 and
    // k0 to k4, so that some edits meet a section or key the file does not have.
    for (int e = pick(6); e > 0; --e) {
        const std::string section = "s" + std::to_string(pick(8));
        const std::string key = "k" + std::to_string(pick(7));
        const int kind = pick(kova_reference::kEditKinds);
        // The first letter tells in a failure message where a value came from: "a" or "n" from an
        // edit, "v" or "w" from the file. Only kind 1 may be given an empty value.
        const std::string value = kind == 1 ? (pick(5) == 0 ? "" : "a" + std::to_string(pick(100)))
                                            : "n" + std::to_string(pick(100));
        kova_reference::ApplyEdit(conf, kind, section, key, value);
    }
}

TEST(ConfUpdateTest, RandomFilesAndEditsKeepWhatDidNotChange) {
    ScratchDir dir;
    const std::string path = dir.file("random.conf");
    // Each seed has its own generator, so a failing seed can be run again without the ones before
    // it.
    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const std::string original = RandomFile(random);
        ASSERT_TRUE(WriteWholeFile(path, original));
        ConfParser conf;
        ASSERT_TRUE(conf.loadFromFile(path.c_str())) << original;
        // Taken before the edits: the check below needs both states of the store to tell which
        // lines were allowed to change.
        const kova_reference::Store before = kova_reference::Snapshot(conf);
        RandomEdits(random, conf);
        ASSERT_TRUE(conf.updateFile(path.c_str()));
        const std::string updated = FileText(path);
        // Gives an empty string when the property holds and otherwise a description of the fault,
        // which the comparison with "" then prints.
        ASSERT_EQ(kova_reference::UpdatePropertyFault(original, before,
                                                      kova_reference::Snapshot(conf), updated),
                  "")
            << "original:\n"
            << original << "\nupdated:\n"
            << updated;
        // Keeping the untouched bytes is only half of it: the file must also read back as exactly
        // what the store holds.
        ConfParser reloaded(path.c_str());
        ASSERT_EQ(kova_reference::Snapshot(reloaded), kova_reference::Snapshot(conf));
    }
}

}  // namespace

namespace {

// The shapes of files of other dialects that continue values on deeper
// indented lines: a run opened by a comment (.flake8), comments among the
// lines of a run (pytest.ini), a line of the run that holds '=' and so is
// a key line here (.coveragerc, setup.cfg).
const char kFlake8[] =
    "[flake8]\nmax-line-length = 88\nexclude =\n    # generated\n    .git,\n    build,\n"
    "    dist\n";
const char kPytestIni[] =
    "[pytest]\naddopts = -ra\nfilterwarnings =\n    error\n    # a comment among the lines\n"
    "    ignore::DeprecationWarning\n\n        ; deeper still\n    ignore::UserWarning\n"
    "testpaths = tests\n";
// The line with "==" splits at its first '=', giving the key "if __name__" and the value "=
// .__main__.:". It is thus an entry of its own in the store although it stands among the lines of
// exclude_lines.
const char kCoveragerc[] =
    "[report]\nexclude_lines =\n    pragma: no cover\n    # comment\n"
    "    if __name__ == .__main__.:\n    raise NotImplementedError\n";
// The last line reads as the key "urllib3>" with the value "1.21.1,<3", so removing requires-dist
// must leave it in place.
const char kRequiresDist[] = "[metadata]\nname = pkg\nrequires-dist =\n    urllib3>=1.21.1,<3\n";

// Edits of files written for other INI dialects: values continued on
// indented lines, keys indented or spaced their own way.
TEST(ConfUpdateTest, OtherDialectsInMemory) {
    typedef void (*Edit)(ConfParser&);
    // The blank line before [options] is followed by no deeper line, so it is not part of the run
    // of classifiers and stays when that run goes.
    const std::string setupCfg =
        "[metadata]\nname = pkg\nclassifiers =\n    Programming Language :: Python :: 3\n"
        "    License :: OSI Approved\n\n[options]\ninstall_requires =\n    requests\n    click\n"
        "python_requires = >=3.8\n";
    // There is no final LF, so the last run ends with the text. Its line holds a colon but no '=',
    // and so is no key line.
    const std::string flake8 =
        "[flake8]\nmax-line-length = 100\nexclude =\n    .git,\n    __pycache__\n"
        "per-file-ignores =\n    __init__.py: F401";
    const struct {
        const char* name;
        std::string original;
        Edit edit;
        std::string expected;
        // clang-format off
    } cases[] = {
        {"setup.cfg: a changed value replaces its run", setupCfg,
         [](ConfParser& c) { c.setValue("metadata", "classifiers", "Topic :: Utilities", false); },
         "[metadata]\nname = pkg\nclassifiers =Topic :: Utilities\n\n[options]\ninstall_requires =\n"
         "    requests\n    click\npython_requires = >=3.8\n"},
        {"setup.cfg: a new key follows the run, spaced like the last key line", setupCfg,
         [](ConfParser& c) { c.setValue("metadata", "version", "1.0", true); },
         "[metadata]\nname = pkg\nclassifiers =\n    Programming Language :: Python :: 3\n"
         "    License :: OSI Approved\nversion = 1.0\n\n[options]\ninstall_requires =\n    requests\n"
         "    click\npython_requires = >=3.8\n"},
        {"setup.cfg: a removed key takes its run", setupCfg,
         [](ConfParser& c) { c.removeKey("options", "install_requires"); },
         "[metadata]\nname = pkg\nclassifiers =\n    Programming Language :: Python :: 3\n"
         "    License :: OSI Approved\n\n[options]\npython_requires = >=3.8\n"},
        {".flake8: removed key, new key after a last run without LF", flake8,
         [](ConfParser& c) {
             // The run of exclude goes with its key. The new key follows the run of
             // per-file-ignores, which first needs a line end, and copies the " = " of that key
             // line.
             c.removeKey("flake8", "exclude");
             c.setValue("flake8", "select", "E,W", true);
         },
         "[flake8]\nmax-line-length = 100\nper-file-ignores =\n    __init__.py: F401\n"
         "select = E,W\n"},
        {".flake8: a changed last key loses its run up to the end", flake8,
         [](ConfParser& c) { c.setValue("flake8", "per-file-ignores", "none", false); },
         "[flake8]\nmax-line-length = 100\nexclude =\n    .git,\n    __pycache__\n"
         "per-file-ignores =none\n"},
        {"blank and comment lines among deeper lines are in the run; a key line in it stays",
         "[a]\nk=v\n  c\n\n  after blank\nj=1\n  c\n  # note\n  after comment\ni=2\n  c\n  x = 3\n",
         [](ConfParser& c) {
             // For k the blank line goes with the run, as a deeper line follows it; for j the
             // comment goes likewise. For i only "  c" goes: "  x = 3" is a key the store still
             // holds.
             c.setValue("a", "k", "w", false);
             c.setValue("a", "j", "2", false);
             c.setValue("a", "i", "3", false);
         },
         "[a]\nk=w\nj=2\ni=3\n  x = 3\n"},
        {"an unchanged key keeps its run", "[a]\nk=v\n  c\n",
         [](ConfParser& c) { c.setValue("a", "n", "1", true); }, "[a]\nk=v\n  c\nn=1\n"},
        {"an earlier repeat keeps its run", "[a]\nk=1\n  c\nk=2\n  d\n",
         [](ConfParser& c) { c.setValue("a", "k", "9", false); }, "[a]\nk=1\n  c\nk=9\n"},
        {"a repeat inside the run of its key: the earlier line keeps the run",
         "[a]\nk=1\n  more\n  k=2\n  tail\n",
         [](ConfParser& c) { c.setValue("a", "k", "3", false); },
         "[a]\nk=1\n  more\n  k=3\n  tail\n"},
        {"an earlier repeat out of order keeps its run", "[a]\nk=1\n  c\nj=0\nk=2\n  d\n",
         [](ConfParser& c) { c.setValue("a", "k", "9", false); }, "[a]\nk=1\n  c\nj=0\nk=9\n"},
        {"a tab-indented section", "[a]\n\tname = x\n[b]\n",
         [](ConfParser& c) { c.setValue("a", "new", "1", true); },
         "[a]\n\tname = x\n\tnew = 1\n[b]\n"},
        {"a deeper key line is in the run: its style is not copied", "[a]\nk=1\n    z  =\t2\n",
         [](ConfParser& c) {
             // z is indented deeper than k and so lies in its run. The new key is modelled on
             // "k=1" and becomes "m=3".
             c.removeKey("a", "z");
             c.setValue("a", "m", "3", true);
         },
         "[a]\nk=1\nm=3\n"},
        {"key lines indented unlike: the new key is not indented", "[a]\n  k =\n      x>=1\n",
         [](ConfParser& c) { c.setValue("a", "n", "1", true); }, "[a]\n  k =\n      x>=1\nn = 1\n"},
        {"style of the last key line, even a removed one", "[a]\n    k=1\n    z  =\t2\n",
         [](ConfParser& c) {
             // Here k has the same indentation as z, so z is in no run and is the last key line.
             // Its indentation and its blanks around '=' are copied even though the line itself is
             // removed.
             c.removeKey("a", "z");
             c.setValue("a", "m", "3", true);
         },
         "[a]\n    k=1\n    m  =\t3\n"},
        {"only blanks are copied", "[a]\n\r k\r=\rv\n",
         [](ConfParser& c) { c.setValue("a", "n", "1", true); }, "[a]\n\r k\r=\rv\nn=1\n"},
        {"a section without key lines", "[a]\n  # c\n",
         [](ConfParser& c) { c.setValue("a", "n", "1", true); }, "[a]\nn=1\n  # c\n"},
        // The shapes of real files of other dialects (as Python's
        // configparser reads them, the value keeps its comment-broken run).
        {".flake8: a comment opens the run; the new key follows it", kFlake8,
         [](ConfParser& c) { c.setValue("flake8", "select", "E,W", true); },
         std::string(kFlake8) + "select = E,W\n"},
        {"pytest.ini: a set value takes its whole run, comments among it included", kPytestIni,
         [](ConfParser& c) { c.setValue("pytest", "filterwarnings", "error", false); },
         "[pytest]\naddopts = -ra\nfilterwarnings =error\ntestpaths = tests\n"},
        {"pytest.ini: a removed key takes its whole run", kPytestIni,
         [](ConfParser& c) { c.removeKey("pytest", "filterwarnings"); },
         "[pytest]\naddopts = -ra\ntestpaths = tests\n"},
        {".coveragerc: the new key is not indented into the run's key line", kCoveragerc,
         [](ConfParser& c) { c.setValue("report", "skip_covered", "True", true); },
         std::string(kCoveragerc) + "skip_covered = True\n"},
        {".coveragerc: a key line in a run stays as the store holds it", kCoveragerc,
         [](ConfParser& c) {
             // Changing exclude_lines drops its run, except for the key line in it. That line then
             // gets its own new value behind its first '=', and "= main:" makes it "if __name__ ==
             // main:" again.
             c.setValue("report", "exclude_lines", "x", false);
             c.setValue("report", "if __name__", "= main:", false);
         },
         "[report]\nexclude_lines =x\n    if __name__ == main:\n"},
        {"setup.cfg: the new key copies neither the run's key line nor its indent", kRequiresDist,
         [](ConfParser& c) { c.setValue("metadata", "version", "1.0", true); },
         std::string(kRequiresDist) + "version = 1.0\n"},
        {"setup.cfg: a removed key keeps the key line of its run", kRequiresDist,
         [](ConfParser& c) { c.removeKey("metadata", "requires-dist"); },
         "[metadata]\nname = pkg\n    urllib3>=1.21.1,<3\n"},
        {"CRLF: every line written ends in CRLF",
         "[pytest]\r\nfilterwarnings =\r\n    error\r\n    # note\r\n    ignore\r\n",
         [](ConfParser& c) {
             // minversion copies the " = " of its section, while the new section tool has no key
             // line to copy from and gets "k=v". The new lines all take the CRLF of the text.
             c.setValue("pytest", "filterwarnings", "error", false);
             c.setValue("pytest", "minversion", "7", true);
             c.setValue("tool", "k", "v", true);
         },
         "[pytest]\r\nfilterwarnings =error\r\nminversion = 7\r\n[tool]\r\nk=v\r\n"},
        {"a header ends a run, whatever its indentation", "[a]\nk = 1\n  more\n  [b]\n  j = 2\n",
         [](ConfParser& c) {
             // "  [b]" is deeper than "k = 1", yet as a header it ends the run: only "  more"
             // goes, and n is placed before the header.
             c.setValue("a", "k", "3", false);
             c.setValue("a", "n", "4", true);
         },
         "[a]\nk = 3\nn = 4\n  [b]\n  j = 2\n"},
        {"a line not indented deeper than the key line ends the run",
         "[a]\n  k = 1\n  more\n    deeper\n",
         [](ConfParser& c) { c.setValue("a", "k", "3", false); },
         "[a]\n  k = 3\n  more\n    deeper\n"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfParser conf;
        KOVAUtils::ConfDiagnostic error;
        ASSERT_TRUE(conf.loadFromText(c.original, error)) << error.message;
        const kova_reference::Store before = kova_reference::Snapshot(conf);
        c.edit(conf);
        // Differs from each expected text, so a call that returned true without writing its result
        // would be noticed.
        std::string edited = "untouched";
        ASSERT_TRUE(conf.updateText(c.original, edited));
        EXPECT_EQ(edited, c.expected);
        ConfParser reloaded;
        ASSERT_TRUE(reloaded.loadFromText(edited, error));
        EXPECT_EQ(kova_reference::Snapshot(reloaded), kova_reference::Snapshot(conf));
        // The same edit through a file.
        EXPECT_EQ(UpdateText(c.original,
                             [&c](ConfParser& f) {
                                 // This lambda captures the case, so it cannot become a function
                                 // pointer.
                                 c.edit(f);
                             })
                      .text,
                  c.expected);
    }

    // A refused updateText must leave its output alone. The first two calls are refused for their
    // text, a repeated header and a key before any header; the third has a sound text and is
    // refused for the key "x=y" in the store.
    ConfParser conf;
    conf.setValue("a", "k", "v", true);
    std::string edited = "untouched";
    EXPECT_FALSE(conf.updateText("[a]\n[a]\n", edited));
    EXPECT_FALSE(conf.updateText("k=v\n", edited));
    conf.setValue("a", "x=y", "v", true);
    EXPECT_FALSE(conf.updateText("[a]\n", edited));
    EXPECT_EQ(edited, "untouched");
}

// On files with continued values: the same text as updateFile writes, and
// the edit property with runs going with their keys.
TEST(ConfUpdateTest, UpdateTextIsUpdateFileInMemory) {
    ScratchDir dir;
    const std::string path = dir.file("random.conf");
    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // With continued values, which RandomFilesAndEditsKeepWhatDidNotChange leaves out.
        const std::string original = RandomFile(random, true);
        ASSERT_TRUE(WriteWholeFile(path, original));
        ConfParser conf(path.c_str());
        const kova_reference::Store before = kova_reference::Snapshot(conf);
        RandomEdits(random, conf);
        std::string edited;
        // Runs before updateFile, while the file still holds the original, so both calls start
        // from the same text and the same store.
        ASSERT_TRUE(conf.updateText(original, edited));
        ASSERT_TRUE(conf.updateFile(path.c_str()));
        ASSERT_EQ(edited, FileText(path));
        // The same string as both arguments: edited where it stands.
        std::string inPlace = original;
        // Input and output are one object here, so the result must not be written over text that
        // is still to be read.
        ASSERT_TRUE(conf.updateText(inPlace, inPlace));
        ASSERT_EQ(inPlace, edited);
        ASSERT_EQ(kova_reference::UpdatePropertyFault(original, before,
                                                      kova_reference::Snapshot(conf), edited),
                  "")
            << "original:\n"
            << original << "\nupdated:\n"
            << edited;
    }
}

}  // namespace
