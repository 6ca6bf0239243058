// SPDX-License-Identifier: Apache-2.0
// ConfFileEdit: edits of one file that exclude each other, lose nothing,
// leave nothing behind, and never overwrite another program's file unseen.
#include <kovautils/conf.h>

#include "scratch_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kova_test::FileText;
using kova_test::ScratchDir;
using kova_test::WriteWholeFile;
using KOVAUtils::ConfDiagnostic;
using KOVAUtils::ConfFileEdit;
using KOVAUtils::ConfParser;

namespace {

// 50 processes, each adding its own key under the lock, starting from a
// missing file: every key is there afterwards, and only the file and its
// lock file remain.
TEST(ConfFileEditTest, ConcurrentEditsLoseNothing) {
    ScratchDir dir;
    const std::string path = dir.file("shared.conf");
    const int kWriters = 50;
    std::vector<pid_t> children;
    for (int i = 0; i < kWriters; ++i) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ConfFileEdit edit;
            ConfDiagnostic error;
            bool done = false;
            // Created by whichever comes first; the others find it.
            for (int attempt = 0; attempt < 5 && !done; ++attempt) {
                if (!edit.begin(path.c_str(), 60, true, error)) break;
                edit.store().setValue("s", "k" + std::to_string(i), std::to_string(i), true);
                done = edit.commit(error);
            }
            _exit(done ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ConfParser conf;
    ConfDiagnostic error;
    ASSERT_TRUE(conf.loadFromFile(path.c_str(), error)) << error.message;
    EXPECT_EQ(conf.enumSectionKeys("s").size(), static_cast<size_t>(kWriters));
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(conf.getString("s", "k" + std::to_string(i), "-"), std::to_string(i));
    }
    EXPECT_EQ(dir.list(), (std::vector<std::string>{".shared.conf.lock", "shared.conf"}));
}

// begin, commit and the destructor on one file: the edit keeps the text
// around the change, a create makes no file before its commit (an
// abandoned one leaves only the lock file), a held lock times out, a
// refusal names the key and keeps the edit open.
TEST(ConfFileEditTest, BeginCommitAbandonTimeoutRefusal) {
    ScratchDir dir;
    const std::string path = dir.file("app.conf");
    ConfDiagnostic error;
    {
        ConfFileEdit edit;
        ASSERT_TRUE(edit.begin(path.c_str(), 0, true, error)) << error.message;
        EXPECT_EQ(dir.list(), std::vector<std::string>{".app.conf.lock"});
        EXPECT_EQ(edit.originalText(), "");
        edit.store().setValue("s", "k", "v", true);
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{".app.conf.lock"}) << "abandoned create";

    ConfFileEdit missing;
    EXPECT_FALSE(missing.begin(path.c_str(), 0, false, error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kCannotRead);
    EXPECT_EQ(error.error, ENOENT);
    EXPECT_FALSE(missing.commit(error));
    EXPECT_EQ(error.error, EINVAL);
    EXPECT_FALSE(missing.begin(dir.file("none/x.conf").c_str(), 0, true, error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kNotSaved);
    EXPECT_EQ(error.error, ENOENT);

    const std::string text = "# kept\n[s]\n\tk = 1\n";
    ASSERT_TRUE(WriteWholeFile(path, text));
    ConfFileEdit edit;
    ASSERT_TRUE(edit.begin(path.c_str(), 0, false, error)) << error.message;
    EXPECT_EQ(edit.originalText(), text);
    EXPECT_EQ(edit.store().getString("s", "k", ""), "1");

    ConfFileEdit second;
    EXPECT_FALSE(second.begin(path.c_str(), 0.2, false, error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kLockTimeout);

    edit.store().setValue("s", "bad", "a\nb", true);
    EXPECT_FALSE(edit.commit(error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kRefused);
    EXPECT_NE(error.message.find("\"bad\""), std::string::npos) << error.message;
    EXPECT_EQ(FileText(path), text);
    edit.store().removeKey("s", "bad");
    edit.store().setValue("s", "j", "2", true);
    ASSERT_TRUE(edit.commit(error)) << error.message;
    EXPECT_EQ(FileText(path), "# kept\n[s]\n\tk = 1\n\tj = 2\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{".app.conf.lock", "app.conf"}))
        << "the lock file stays";

    ASSERT_TRUE(second.begin(path.c_str(), 0, false, error)) << error.message;
    second.store().removeKey("s", "k");
    ASSERT_TRUE(second.commitCanonical(error)) << error.message;
    EXPECT_EQ(FileText(path), "[s]\nj=2\n");
}

// begin with `warnings` gives the load's warnings, the byte-order mark
// first, also when the load fails; a begin that loads nothing clears them.
TEST(ConfFileEditTest, BeginGivesTheLoadsWarnings) {
    ScratchDir dir;
    const std::string path = dir.file("app.conf");
    const struct {
        std::string text;
        bool begins;
        std::vector<ConfDiagnostic::Kind> kinds;
        std::vector<unsigned long> lines;
    } cases[] = {
        {"[a]\nk = 1\n  more\njunk\n",
         true,
         {ConfDiagnostic::kContinuationLine, ConfDiagnostic::kIgnoredLine},
         {3, 4}},
        {"\xEF\xBB\xBF[a]\nk=v\n",
         false,
         {ConfDiagnostic::kByteOrderMark, ConfDiagnostic::kIgnoredLine},
         {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(WriteWholeFile(path, c.text));
        ConfFileEdit edit;
        ConfDiagnostic error;
        std::vector<ConfDiagnostic> warnings(2);
        EXPECT_EQ(edit.begin(path.c_str(), 0, false, error, &warnings), c.begins);
        std::vector<ConfDiagnostic::Kind> kinds;
        std::vector<unsigned long> lines;
        for (const ConfDiagnostic& warning : warnings) {
            kinds.push_back(warning.kind);
            lines.push_back(warning.line);
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(lines, c.lines);
    }
    ASSERT_TRUE(WriteWholeFile(path, "[a]\n"));
    ConfFileEdit holder;
    ConfDiagnostic error;
    ASSERT_TRUE(holder.begin(path.c_str(), 0, true, error)) << error.message;
    ConfFileEdit waiting;
    std::vector<ConfDiagnostic> warnings(2);
    EXPECT_FALSE(waiting.begin(path.c_str(), 0, false, error, &warnings));
    EXPECT_EQ(error.kind, ConfDiagnostic::kLockTimeout);
    EXPECT_TRUE(warnings.empty());
}

// Another program (one that takes no lock) replaces the file between the
// read and the commit: the commit fails with ESTALE and its file stays.
TEST(ConfFileEditTest, CommitAfterForeignReplaceIsStale) {
    ScratchDir dir;
    const std::string path = dir.file("app.conf");
    ASSERT_TRUE(WriteWholeFile(path, "[s]\nk=1\n"));
    ConfFileEdit edit;
    ConfDiagnostic error;
    ASSERT_TRUE(edit.begin(path.c_str(), 0, false, error)) << error.message;
    const std::string other = dir.file("editor.tmp");
    ASSERT_TRUE(WriteWholeFile(other, "[s]\nk=9\n"));
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    edit.store().setValue("s", "k", "2", true);
    EXPECT_FALSE(edit.commit(error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kNotSaved);
    EXPECT_EQ(error.error, ESTALE);
    EXPECT_EQ(FileText(path), "[s]\nk=9\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{".app.conf.lock", "app.conf"}));
}

}  // namespace
