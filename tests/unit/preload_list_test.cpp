// The levels of exec that keep the library, and its entries taken out of LD_PRELOAD at the last:
// every other entry stays, whatever separates them and however long they are.
#include "preload_list.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

// Printed by name when a case fails. Found by argument-dependent lookup, so beside the type.
static void PrintTo(DepthStep step, std::ostream *out)
{
    *out << (step == DepthStep::none ? "none" : step == DepthStep::pass_on ? "pass_on" : "last");
}

namespace {

// Runs the removal on one list and returns what is left, checking the reported length on the way.
std::string edited(const std::string &preload)
{
    // Room for the whole input and its final zero is enough, as entries are only dropped and
    // separators only merged. The filler is not zero, so a result left without its final zero is
    // not hidden by the buffer's initial content.
    std::vector<char> kept(preload.size() + 1, '\x7f');
    const size_t length = without_this_library(preload.c_str(), kept.data());
    // The length returned does not count the final zero.
    EXPECT_EQ(length, strlen(kept.data())) << preload;
    return kept.data();
}

TEST(PreloadList, TakesOutTheLibraryAloneAndKeepsTheRest)
{
    // 5 + 5000 + 10 = 5015 characters, longer than PATH_MAX on Linux (4096), so a copy through a
    // path-sized buffer would show.
    const std::string long_entry = "/lib/" + std::string(5000, '.') + "/libc.so.6";
    // An entry goes only when the part after its last slash is exactly the library's name; a
    // longer or shorter name, or a directory of that name, stays. What is left is joined by single
    // colons, with none at either end.
    const struct {
        const char *what;
        std::string preload;
        std::string kept;
    } cases[] = {
        {"empty", "", ""},
        {"the library by name alone", "libvavudazuvar.so", ""},
        {"the library by path", "/usr/lib/vavudazuvar/libvavudazuvar.so", ""},
        {"another library alone", "libm.so.6", "libm.so.6"},
        {"the library first", "/usr/lib/vavudazuvar/libvavudazuvar.so:libm.so.6", "libm.so.6"},
        {"the library last", "libm.so.6:/usr/lib/vavudazuvar/libvavudazuvar.so", "libm.so.6"},
        {"the library between two others", "a.so:/x/libvavudazuvar.so:b.so", "a.so:b.so"},
        {"the library twice", "libvavudazuvar.so:a.so:/x/libvavudazuvar.so", "a.so"},
        {"blanks separate too, and become colons", "a.so /x/libvavudazuvar.so b.so", "a.so:b.so"},
        {"blanks and colons mixed", "a.so: :b.so", "a.so:b.so"},
        {"empty entries dropped", "::a.so::b.so::", "a.so:b.so"},
        {"nothing but separators", " : : ", ""},
        {"a longer name that starts like it", "/x/libvavudazuvar.so.1", "/x/libvavudazuvar.so.1"},
        {"a longer name that ends like it", "/x/mylibvavudazuvar.so", "/x/mylibvavudazuvar.so"},
        {"a shorter name", "libvavudazuvar.s", "libvavudazuvar.s"},
        {"a directory named like it", "/x/libvavudazuvar.so/a.so", "/x/libvavudazuvar.so/a.so"},
        {"a path ending in a slash", "/x/libvavudazuvar.so/", "/x/libvavudazuvar.so/"},
        {"a very long entry kept whole", long_entry + " /x/libvavudazuvar.so libm.so.6", long_entry + ":libm.so.6"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(edited(c.preload), c.kept) << c.what;
}

// Whether the next program loads the library decides whether its exec can be left as it is.
TEST(PreloadList, FindsTheLibraryByItsFileNameAlone)
{
    // The same rule for names as in the removal above, asked as a yes or no: one matching entry
    // anywhere in the list is enough.
    const struct {
        const char *preload;
        bool ours;
    } cases[] = {
        {"", false},
        {"libvavudazuvar.so", true},
        {"a.so /usr/lib/vavudazuvar/libvavudazuvar.so", true},
        {"::a.so::/x/libvavudazuvar.so::", true},
        {"a.so:b.so", false},
        {"/x/libvavudazuvar.so.1", false},
        {"/x/mylibvavudazuvar.so", false},
        {"/x/libvavudazuvar.so/a.so", false},
        {" : : ", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(preloads_this_library(c.preload), c.ours) << c.preload;
}

// The depth is read as a signed number. From 2 upwards it is passed on less one, at 1 or below
// this level is the last, and text that is not wholly a number gives none.
TEST(PreloadList, EachLevelCountsDownAndTheLastTakesTheLibraryOut)
{
    // So "10" becomes "9", and "+3" becomes "2" without its sign. "2x" and "2 " are refused for
    // what follows the digit, while LONG_MAX checks the largest value a long can hold.
    const struct {
        std::string depth;
        DepthStep step;
        // Empty for the other two steps, where nothing may be written for the next level.
        std::string next;  // for pass_on
    } cases[] = {
        {"1", DepthStep::last, ""},
        {"0", DepthStep::last, ""},
        {"-4", DepthStep::last, ""},
        {"2", DepthStep::pass_on, "1"},
        {"10", DepthStep::pass_on, "9"},
        {"+3", DepthStep::pass_on, "2"},
        {std::to_string(LONG_MAX), DepthStep::pass_on, std::to_string(LONG_MAX - 1)},
        {"", DepthStep::none, ""},
        {"x", DepthStep::none, ""},
        {"2x", DepthStep::none, ""},
        {"2 ", DepthStep::none, ""},
    };
    for (const auto &c : cases) {
        // Emptied for each case, so that text from an earlier one cannot pass for a result. The
        // size has to hold LONG_MAX - 1, which is 19 digits and a final zero where long has 64
        // bits.
        char next[DEPTH_TEXT_SIZE] = "";
        EXPECT_EQ(depth_step(c.depth.c_str(), next), c.step) << c.depth;
        EXPECT_EQ(next, c.next) << c.depth;
    }
}

}  // namespace
