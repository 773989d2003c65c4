// The --extensions option of rudp-send and rudp-peer: what each spelling means, what is
// refused, and the names printed for a set of extensions.
#include <gtest/gtest.h>

#include "extensions_option.h"

// Table-driven: the row's text is parsed into a flags variable that already holds a sentinel, so
// one check covers both the result on success and the absence of a write on refusal. Names combine
// by OR, so order and repeats do not matter, while "all" is refused inside a list.
TEST(ExtensionsOption, EachSpellingAndEachMistake) {
    struct Row {
        const char* text;
        bool ok;
        unsigned int flags;
    };
    const Row rows[] = {
        {"all", true, CRudpSession::EXT_ALL},
        {"none", true, 0},
        {"window", true, CRudpSession::EXT_MESSAGE_WINDOW},
        {"packing", true, CRudpSession::EXT_PACKING},
        {"timers", true, CRudpSession::EXT_ADAPTIVE_TIMERS},
        {"timers,window", true, CRudpSession::EXT_ADAPTIVE_TIMERS | CRudpSession::EXT_MESSAGE_WINDOW},
        {"window,packing,timers", true, CRudpSession::EXT_ALL},
        {"window,window", true, CRudpSession::EXT_MESSAGE_WINDOW},
        {"0", true, 0},
        {"5", true, CRudpSession::EXT_MESSAGE_WINDOW | CRudpSession::EXT_ADAPTIVE_TIMERS},
        {"7", true, CRudpSession::EXT_ALL},
        {"8", false, 0},
        {"-1", false, 0},
        {"3x", false, 0},
        {"", false, 0},
        {"windows", false, 0},
        {"win", false, 0},
        {"window,", false, 0},
        {",window", false, 0},
        {"window,,timers", false, 0},
        {"ALL", false, 0},
        {"all,window", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // 0xABC (2748) lies outside the accepted range 0 to 7, so a stray write shows up. Row "5"
        // must turn it into 5; row "8" must leave it at 0xABC.
        unsigned int flags = 0xABCu;
        EXPECT_EQ(r.ok, rudp_example::ParseExtensions(r.text, &flags));
        EXPECT_EQ(r.ok ? r.flags : 0xABCu, flags) << "untouched on a mistake";
    }
    // With both pointers null the parser must refuse before it reads the text or writes a result.
    EXPECT_FALSE(rudp_example::ParseExtensions(nullptr, nullptr));
}

TEST(ExtensionsOption, NamesReadBackAsTheSameFlags) {
    EXPECT_EQ("none", rudp_example::ExtensionsText(0));
    EXPECT_EQ("window,packing,timers", rudp_example::ExtensionsText(CRudpSession::EXT_ALL));
    EXPECT_EQ("packing", rudp_example::ExtensionsText(CRudpSession::EXT_PACKING));
    // The bound is inclusive: EXT_ALL is 7, so the eight sets 0 to 7 make the round trip, 0 by way
    // of "none".
    for (unsigned int flags = 0; flags <= CRudpSession::EXT_ALL; ++flags) {
        // 99 is no valid set, so a parse that reports success without storing anything fails the
        // comparison.
        unsigned int back = 99;
        ASSERT_TRUE(rudp_example::ParseExtensions(rudp_example::ExtensionsText(flags).c_str(), &back)) << flags;
        EXPECT_EQ(flags, back);
    }
    // Bits this version does not know are not named.
    EXPECT_EQ("window", rudp_example::ExtensionsText(CRudpSession::EXT_MESSAGE_WINDOW | 0x100u));
}
