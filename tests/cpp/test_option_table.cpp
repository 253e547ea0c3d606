// Tests of the option table: each opener's defaults, and the ranges that
// link_options_check and the Python and shell front ends all take from it.
#include "link_option_table.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// The four fields in which openers differ. Fields with one shared default are checked in the test
// body instead.
struct opener_defaults {
    link_opener opener;
    bool trace;
    bool exclusive;
    link_when_full when_full;
    int queue_size;
};

// The defaults each opener has always had; the module functions and a
// Link differ in every one of these four.
constexpr opener_defaults expected_defaults[] = {
    {link_opener::library, true, false, link_when_full::drop, 1023},
    {link_opener::link_class, false, true, link_when_full::wait, 1024},
    {link_opener::module, true, true, link_when_full::drop, 1023},
    {link_opener::command, false, true, link_when_full::drop, 1023},
};

// Compares the record link_options_for builds for an opener with that opener's row, then with the
// defaults shared by the four.
TEST(OptionTable, EachOpenerStartsFromItsOwnDefaults)
{
    for (const opener_defaults &e : expected_defaults) {
        // The cast is needed because a scoped enum has no conversion to a printable number; a
        // failure then names the opener by its enumerator's value.
        SCOPED_TRACE(static_cast<int>(e.opener));
        const link_options o = link_options_for(e.opener);
        EXPECT_EQ(o.trace, e.trace);
        EXPECT_EQ(o.exclusive, e.exclusive);
        EXPECT_EQ(o.when_full, e.when_full);
        EXPECT_EQ(o.queue_size, e.queue_size);
        // The rest are the record's, whoever opens.
        EXPECT_EQ(o.baudrate, 115200);
        // This and max_message are compared with the library's own constants, so they follow a
        // change there, while the literal rates and timeouts here must be edited along with the
        // defaults.
        EXPECT_EQ(o.frame_interval_us, link_frame_interval_us);
        EXPECT_EQ(o.max_message, link_message_capacity);
        EXPECT_FALSE(o.reconnect);
        EXPECT_EQ(o.write_timeout_ms, 2000);
        EXPECT_EQ(o.connect_timeout_ms, 5000);
        EXPECT_FALSE(o.message_crc);
        // An opener's untouched defaults must pass the check, or opening with no options given
        // would be refused.
        EXPECT_EQ(link_options_check(&o), link_ok);
    }
}

// An override is a value put in place of the record's default, so it must lie within the range its
// own option accepts.
TEST(OptionTable, EveryOverrideIsInRange)
{
    for (const link_option_override &o : link_option_overrides) {
        SCOPED_TRACE(link_option_info(o.id).name);
        EXPECT_TRUE(link_option_accepts(o.id, o.value));
    }
}

// Each option's bounds: the record with the field at a bound passes the
// check, one beyond it fails, and link_option_accepts agrees.
TEST(OptionTable, TheCheckTakesEachRangeFromTheTable)
{
    for (const link_option_row &row : link_option_table) {
        SCOPED_TRACE(row.name);
        // Both bounds are inclusive: min and max themselves must be accepted.
        for (long long value : {row.min, row.max}) {
            link_options o{};
            // Writes through the row's setter and reads back through its getter, which shows that
            // the two work on the same field and that the bound survives the field's type.
            row.set(o, value);
            EXPECT_EQ(row.get(o), value);
            EXPECT_EQ(link_options_check(&o), link_ok) << value;
            EXPECT_TRUE(link_option_accepts(row.id, value)) << value;
        }
        for (long long value : {row.min - 1, row.max + 1}) {
            // Asked before the skip below, since link_option_accepts takes the wide value itself
            // and can refuse even what a record field could not hold.
            EXPECT_FALSE(link_option_accepts(row.id, value)) << value;
            // A flag field can't hold 2, nor an int field INT_MAX + 1.
            if (row.kind == link_option_kind::flag || value > INT_MAX || value < INT_MIN)
                continue;
            // A fresh record for each value leaves the other fields at their defaults, so a
            // refusal can come only from the field just set.
            link_options o{};
            row.set(o, value);
            EXPECT_EQ(link_options_check(&o), link_bad_argument) << value;
        }
    }
}

// No list of standard rates is applied: 74880 and 115201 pass like 9600 does. The limits are 1 and
// INT_MAX.
TEST(OptionTable, ARateIsAnyFromOneUp)
{
    struct rate_case {
        long long rate;
        bool taken;
    };
    for (const rate_case c : {rate_case{50, true}, rate_case{9600, true}, rate_case{115200, true},
                              rate_case{4000000, true}, rate_case{115201, true}, rate_case{74880, true},
                              rate_case{1, true}, rate_case{INT_MAX, true}, rate_case{0, false},
                              rate_case{-9600, false}, rate_case{INT_MAX + 1LL, false}}) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(link_option_accepts(link_option::baudrate, c.rate), c.taken);
        link_options o{};
        // The cast narrows the last case: INT_MAX + 1LL wraps to INT_MIN, so the record holds a
        // negative rate and is still refused, in agreement with link_option_accepts on the wide
        // value.
        o.baudrate = static_cast<int>(c.rate);
        EXPECT_EQ(link_options_check(&o), c.taken ? link_ok : link_bad_argument);
    }
}

// Settings are judged together as well as singly: 1.5 stop bits pass with 5 data bits but fail
// when the data bits stay at their default.
TEST(OptionTable, LineSettingsOutOfRangeAreRefused)
{
    struct line_case {
        const char *what;
        // A lambda without captures converts to this plain function pointer. It edits a default
        // record, so a row states just what it changes.
        void (*edit)(link_options &);
        bool taken;
    };
    const line_case cases[] = {
        {"7E2", [](link_options &o) { o.bytesize = 7, o.parity = 'E', o.stopbits = ZU_SERIAL_STOPBITS_2; }, true},
        {"5N1.5", [](link_options &o) { o.bytesize = 5, o.stopbits = ZU_SERIAL_STOPBITS_1_5; }, true},
        {"mark, space", [](link_options &o) { o.parity = 'M'; }, true},
        {"both flow controls", [](link_options &o) { o.rtscts = o.xonxoff = true; }, true},
        {"dtr and rts", [](link_options &o) { o.dtr = 0, o.rts = 1; }, true},
        {"8N1.5", [](link_options &o) { o.stopbits = ZU_SERIAL_STOPBITS_1_5; }, false},
        {"4 bits", [](link_options &o) { o.bytesize = 4; }, false},
        {"9 bits", [](link_options &o) { o.bytesize = 9; }, false},
        {"parity X", [](link_options &o) { o.parity = 'X'; }, false},
        {"parity n", [](link_options &o) { o.parity = 'n'; }, false},
        {"3 stop bits", [](link_options &o) { o.stopbits = 4; }, false},
        {"dtr 2", [](link_options &o) { o.dtr = 2; }, false},
        {"rts -2", [](link_options &o) { o.rts = -2; }, false},
    };
    for (const line_case &c : cases) {
        link_options o{};
        c.edit(o);
        // Both outcomes are tested, so a check that refused everything, or nothing, would fail
        // here.
        EXPECT_EQ(link_options_check(&o), c.taken ? link_ok : link_bad_argument) << c.what;
    }
}

} // namespace
