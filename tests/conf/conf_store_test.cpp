// SPDX-License-Identifier: Apache-2.0
#include <kovautils/conf.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using KOVAUtils::ConfParser;
using Names = std::vector<std::string>;

namespace {

// Runs the read calls, emptySection and removeSection on names that do not exist; the two closing
// checks then show that none of them added "net" as a side effect.
TEST(ConfStoreTest, NewStoreIsEmptyAndLookupsCreateNothing) {
    ConfParser conf;
    std::string value = "keep";
    EXPECT_TRUE(conf.enumSections().empty());
    EXPECT_FALSE(conf.hasSection(""));
    EXPECT_TRUE(conf.enumSectionKeys("net").empty());
    EXPECT_FALSE(conf.getValue("net", "ip", value));
    // A failed lookup leaves the output argument alone, so a caller may preload it with a default.
    EXPECT_EQ(value, "keep");
    conf.emptySection("net");
    conf.removeSection("net");
    EXPECT_FALSE(conf.hasSection("net"));
    EXPECT_TRUE(conf.enumSections().empty());
}

TEST(ConfStoreTest, SectionsListInByteOrderWhateverTheCreationOrder) {
    ConfParser conf;
    // The names go in out of order, and the list must come back sorted by unsigned byte: "B"
    // (0x42) before "a" (0x61), a prefix before its extensions, and "\xff" last, where a signed
    // char comparison would put it first.
    for (const char* name : {"b", "a", "B", "ab", "", "\xff", "a\x01"}) {
        EXPECT_TRUE(conf.createSection(name)) << name;
    }
    EXPECT_EQ(conf.enumSections(), (Names{"", "B", "a", "a\x01", "ab", "b", "\xff"}));
    EXPECT_TRUE(conf.hasSection(""));
    EXPECT_FALSE(conf.hasSection("A")) << "names are case-sensitive";
}

TEST(ConfStoreTest, CreatingAnExistingSectionKeepsItsKeys) {
    ConfParser conf;
    EXPECT_TRUE(conf.createSection("net"));
    // With the last argument false, setValue may change an existing key but not add one.
    conf.setValue("net", "ip", "10.0.0.1", false);
    EXPECT_TRUE(conf.enumSectionKeys("net").empty()) << "no create flag, no key";
    conf.setValue("net", "ip", "10.0.0.1", true);
    // False here means the section was already there, not that the call failed; the key stored
    // above must survive it.
    EXPECT_FALSE(conf.createSection("net"));
    EXPECT_EQ(conf.getString("net", "ip", ""), "10.0.0.1");
}

TEST(ConfStoreTest, EmptyAndRemoveTouchOnlyTheirSection) {
    ConfParser conf;
    // With the create flag set, a missing section is made along with the key.
    conf.setValue("a", "k1", "1", true);
    conf.setValue("a", "k2", "2", true);
    conf.setValue("b", "k", "3", true);
    conf.emptySection("a");
    std::string value;
    EXPECT_TRUE(conf.hasSection("a"));
    EXPECT_TRUE(conf.enumSectionKeys("a").empty());
    EXPECT_FALSE(conf.getValue("a", "k1", value));
    EXPECT_EQ(conf.enumSections(), (Names{"a", "b"}));

    conf.removeSection("a");
    conf.removeSection("missing");
    EXPECT_EQ(conf.enumSections(), (Names{"b"}));
    EXPECT_TRUE(conf.getValue("b", "k", value));
    EXPECT_EQ(value, "3");
}

TEST(ConfStoreTest, GetValueMatchesKeysExactlyAndKeepsEmptyValues) {
    ConfParser conf;
    conf.setValue("s", "Name", "", true);
    // The lookup differs from the stored key only in case, so a match that ignored case would
    // overwrite this text.
    std::string value = "before";
    EXPECT_FALSE(conf.getValue("s", "name", value));
    EXPECT_EQ(value, "before");
    EXPECT_TRUE(conf.getValue("s", "Name", value));
    EXPECT_EQ(value, "");
    conf.setValue("s", "port", "1", true);
    conf.setValue("s", "addr", "2", true);
    conf.setValue("s", "mode", "3", true);
    EXPECT_EQ(conf.enumSectionKeys("s"), (Names{"Name", "addr", "mode", "port"}));
}

TEST(ConfStoreTest, CopiesAreIndependent) {
    ConfParser original;
    original.setValue("s", "k", "v", true);

    ConfParser copy(original);
    copy.setValue("s", "k", "changed", false);
    copy.createSection("only-copy");
    EXPECT_EQ(original.getString("s", "k", ""), "v");
    EXPECT_FALSE(original.hasSection("only-copy"));

    ConfParser assigned;
    // The section "old" must vanish on assignment, which shows that assigning replaces the
    // contents and does not merge them.
    assigned.setValue("old", "k", "v", true);
    assigned = original;
    EXPECT_EQ(assigned.enumSections(), (Names{"s"}));
    original.removeSection("s");
    EXPECT_EQ(assigned.getString("s", "k", ""), "v");

    // Self-assignment through an alias: an operator= that cleared its target before copying would
    // lose the key here.
    const ConfParser& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned.getString("s", "k", ""), "v");
}

TEST(ConfStoreTest, DerivedObjectIsDestroyedThroughBasePointer) {
    // The override on the destructor compiles only while the destructor of ConfParser is virtual.
    // The flag is borrowed and must outlive the object that sets it.
    struct Derived : ConfParser {
        explicit Derived(bool* flag) : flag_(flag) {}
        ~Derived() override { *flag_ = true; }
        bool* flag_;
    };
    bool destroyed = false;
    std::unique_ptr<ConfParser> conf(new Derived(&destroyed));
    conf->setValue("s", "k", "v", true);
    conf.reset();
    EXPECT_TRUE(destroyed);
}

}  // namespace
