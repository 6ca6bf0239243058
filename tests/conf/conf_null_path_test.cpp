// SPDX-License-Identifier: Apache-2.0
// Every call of the store that takes a path fails the same way for a null
// one: false, EFAULT (in errno, or in the diagnostic of the calls that
// report one), and the store left as it was.
#include <kovautils/conf.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

using KOVAUtils::ConfDiagnostic;
using KOVAUtils::ConfParser;

// Each call sits in a lambda of one common signature, so that a single loop can check them;
// parameters a call does not need stay unnamed. A new call that takes a path belongs in this
// table.
TEST(ConfNullPathTest, EveryPathTakingCallFailsWithEfault) {
    struct Case {
        const char* name;
        std::function<bool(ConfParser&, ConfDiagnostic&)> call;
        // Tells where EFAULT is looked for: in the diagnostic if true, in errno if false.
        bool reportsDiagnostic;
    };
    const Case cases[] = {
        {"loadFromFile",
         [](ConfParser& c, ConfDiagnostic&) {
             return c.loadFromFile(nullptr);
         },
         false},
        {"loadFromFile with diagnostic",
         [](ConfParser& c, ConfDiagnostic& e) {
             return c.loadFromFile(nullptr, e);
         },
         true},
        {"mergeFromFile",
         [](ConfParser& c, ConfDiagnostic& e) {
             return c.mergeFromFile(nullptr, e);
         },
         true},
        {"mergeDirectory",
         [](ConfParser& c, ConfDiagnostic& e) {
             return c.mergeDirectory(nullptr, e);
         },
         true},
        {"loadFile",
         [](ConfParser& c, ConfDiagnostic&) {
             std::vector<std::string> lines;
             return c.loadFile(nullptr, lines);
         },
         false},
        {"loadSectionFromFile",
         [](ConfParser& c, ConfDiagnostic& e) {
             return c.loadSectionFromFile(nullptr, "s", e);
         },
         true},
        {"updateFile",
         [](ConfParser& c, ConfDiagnostic&) {
             return c.updateFile(nullptr);
         },
         false},
        {"ConfFileEdit::begin",
         [](ConfParser&, ConfDiagnostic& e) {
             // The edit object does not touch the parser, so for this case the store check below
             // holds by itself.
             KOVAUtils::ConfFileEdit edit;
             return edit.begin(nullptr, 0, true, e);
         },
         true},
        {"saveFile",
         [](ConfParser& c, ConfDiagnostic&) {
             // saveFile also accepts a FILE*, so a bare nullptr would be ambiguous and would not
             // compile.
             return c.saveFile(static_cast<const char*>(nullptr));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfParser conf;
        conf.setValue("s", "k", "v", true);
        ConfDiagnostic error;
        // Cleared for each case; otherwise the EFAULT of the previous call could make a call pass
        // that sets nothing.
        errno = 0;
        EXPECT_FALSE(c.call(conf, error));
        // A diagnostic starts fresh in each round too, so its error code can only come from this
        // call.
        EXPECT_EQ(c.reportsDiagnostic ? error.error : errno, EFAULT);
        std::string value;
        EXPECT_TRUE(conf.getValue("s", "k", value));
        EXPECT_EQ(value, "v");
    }
}
