// link_option_table.h -- every option of a link in one table: its name,
// default, range, Python keyword, shell flag and doc line, and the one list
// of the places where an opener's default differs from the record's.
//
// Invariants: the default of an option is the value link_options{} holds
// (link.h), and for an opener it is that value unless link_option_overrides
// names the opener and the option; link_options_for is the only place that
// applies the list.  A value is in range when link_option_accepts says so,
// which is what link_options_check, Link() and the shell command all ask.
// Everything here is constant data and pure functions: any thread, no lock,
// no interpreter lock, nothing to do at a fork.
#ifndef FRAMELINK_LINK_OPTION_TABLE_H
#define FRAMELINK_LINK_OPTION_TABLE_H

#include <climits>
#include <cstddef>
#include <span>

#include "link.h"
#include "qo_serial.h"

// The options, in the order of the table and of Link()'s keywords.
enum class link_option : uint8_t {
    baudrate,
    frame_interval,
    max_message,
    trace,
    exclusive,
    reconnect,
    write_timeout,
    connect_timeout,
    queue_size,
    when_full,
    message_crc,
    bytesize,
    parity,
    stopbits,
    rtscts,
    xonxoff,
    dtr,
    rts,
    console,
    console_size,
};

enum class link_option_kind : uint8_t {
    rate,    // a line speed in bits per second, 1 up
    integer, // a count, min to max
    seconds, // a duration: the field holds it in units of scale per second
    flag,    // 0 or 1
    choice,  // an index into choices
};

// Who opens a link, each with its own defaults.
enum class link_opener : uint8_t {
    library,    // a C++ caller with link_options{}
    link_class, // framelink.Link(...)
    module,     // framelink.init(), send() and receive()
    command,    // the framelink shell command
};

struct link_option_row {
    link_option id;
    const char *name;    // the field of link_options, and the word messages use
    const char *keyword; // Link()'s keyword argument
    const char *flag;    // the shell command's long option without "--"; nullptr: none
    link_option_kind kind;
    long long scale;     // seconds: the field's units per second; otherwise 1
    long long min, max;  // the field's range (rate: the bounds of the standard rates)
    bool round_up;       // seconds: a fraction of a unit counts as a whole one
    const char *const *choices; // choice: the names, by the enum's value
    long long (*get)(const link_options &);
    void (*set)(link_options &, long long);
    const char *doc;     // one line; the shell's help line for an option with a flag
};

inline constexpr const char *link_when_full_names[] = {"drop", "wait"};

// parity's and stopbits' choices, and the field values they stand for.
inline constexpr const char *link_parity_names[] = {"N", "E", "O", "M", "S"};
inline constexpr const char *link_stopbits_names[] = {"1", "1.5", "2"};
inline constexpr int link_stopbits_values[] = {ZU_SERIAL_STOPBITS_1, ZU_SERIAL_STOPBITS_1_5, ZU_SERIAL_STOPBITS_2};

// The choice a field holds; -1 for a value that is none of them.
constexpr long long link_parity_index(char parity)
{
    for (long long i = 0; i < 5; ++i)
        if (link_parity_names[i][0] == parity)
            return i;
    return -1;
}

constexpr long long link_stopbits_index(int stopbits)
{
    for (long long i = 0; i < 3; ++i)
        if (link_stopbits_values[i] == stopbits)
            return i;
    return -1;
}
static_assert(static_cast<int>(link_when_full::drop) == 0 && static_cast<int>(link_when_full::wait) == 1,
              "link_when_full_names follows the enum");

inline constexpr link_option_row link_option_table[] = {
    {link_option::baudrate, "baudrate", "baudrate", "baud", link_option_kind::rate, 1, 1, INT_MAX, false,
     nullptr, [](const link_options &o) -> long long { return o.baudrate; },
     [](link_options &o, long long v) { o.baudrate = static_cast<int>(v); },
     "line speed in bits per second (default 115200)"},
    {link_option::frame_interval, "frame_interval", "frame_interval", "interval", link_option_kind::seconds,
     1000000, 0, INT_MAX, false, nullptr,
     [](const link_options &o) -> long long { return o.frame_interval_us; },
     [](link_options &o, long long v) { o.frame_interval_us = static_cast<int>(v); },
     "pause after each frame sent (default 0.08)"},
    {link_option::max_message, "max_message", "max_message", "max-message", link_option_kind::integer, 1, 0,
     link_max_message_limit, false, nullptr,
     [](const link_options &o) -> long long { return o.max_message; },
     [](link_options &o, long long v) { o.max_message = static_cast<int>(v); },
     "longest message in bytes (default 8192, at most 59391)"},
    {link_option::trace, "trace", "trace", nullptr, link_option_kind::flag, 1, 0, 1, false, nullptr,
     [](const link_options &o) -> long long { return o.trace; },
     [](link_options &o, long long v) { o.trace = v != 0; },
     "write the trace lines to standard output"},
    {link_option::exclusive, "exclusive", "exclusive", nullptr, link_option_kind::flag, 1, 0, 1, false, nullptr,
     [](const link_options &o) -> long long { return o.exclusive; },
     [](link_options &o, long long v) { o.exclusive = v != 0; },
     "lock the device against a second exclusive open"},
    {link_option::reconnect, "reconnect", "reconnect", "reconnect", link_option_kind::flag, 1, 0, 1, false, nullptr,
     [](const link_options &o) -> long long { return o.reconnect; },
     [](link_options &o, long long v) { o.reconnect = v != 0; },
     "reopen the line when it comes back after it was lost"},
    // -1: a write waits for ever (None in Python).
    {link_option::write_timeout, "write_timeout", "write_timeout", nullptr, link_option_kind::seconds, 1000, -1,
     INT_MAX, true, nullptr, [](const link_options &o) -> long long { return o.write_timeout_ms; },
     [](link_options &o, long long v) { o.write_timeout_ms = static_cast<int>(v); },
     "how long a write may wait for a line that takes nothing"},
    {link_option::connect_timeout, "connect_timeout", "connect_timeout", "connect-timeout",
     link_option_kind::seconds, 1000, 0, INT_MAX, false, nullptr,
     [](const link_options &o) -> long long { return o.connect_timeout_ms; },
     [](link_options &o, long long v) { o.connect_timeout_ms = static_cast<int>(v); },
     "how long connecting to a line on another host may take (default 5)"},
    {link_option::queue_size, "queue_size", "queue_size", nullptr, link_option_kind::integer, 1, 1,
     link_max_queue_size, false, nullptr, [](const link_options &o) -> long long { return o.queue_size; },
     [](link_options &o, long long v) { o.queue_size = static_cast<int>(v); },
     "how many received messages may wait to be taken"},
    {link_option::when_full, "when_full", "when_full", nullptr, link_option_kind::choice, 1, 0, 1, false,
     link_when_full_names, [](const link_options &o) -> long long { return static_cast<long long>(o.when_full); },
     [](link_options &o, long long v) { o.when_full = static_cast<link_when_full>(v); },
     "what a full queue does with a message: wait (hold the line) or drop it"},
    {link_option::message_crc, "message_crc", "message_crc", "message-crc", link_option_kind::flag, 1, 0, 1,
     false, nullptr, [](const link_options &o) -> long long { return o.message_crc; },
     [](link_options &o, long long v) { o.message_crc = v != 0; },
     "each message carries its CRC-32 (both ends must use it)"},
    {link_option::bytesize, "bytesize", "bytesize", "bytesize", link_option_kind::integer, 1, 5, 8, false, nullptr,
     [](const link_options &o) -> long long { return o.bytesize; },
     [](link_options &o, long long v) { o.bytesize = static_cast<int>(v); },
     "data bits a character: 5, 6, 7 or 8 (default 8)"},
    {link_option::parity, "parity", "parity", "parity", link_option_kind::choice, 1, 0, 4, false,
     link_parity_names,
     [](const link_options &o) -> long long { return link_parity_index(o.parity); },
     [](link_options &o, long long v) { o.parity = v >= 0 && v < 5 ? link_parity_names[v][0] : '?'; },
     "parity: N (none, default), E, O, M (mark) or S (space)"},
    {link_option::stopbits, "stopbits", "stopbits", "stopbits", link_option_kind::choice, 1, 0, 2, false,
     link_stopbits_names,
     [](const link_options &o) -> long long { return link_stopbits_index(o.stopbits); },
     [](link_options &o, long long v) { o.stopbits = v >= 0 && v < 3 ? link_stopbits_values[v] : 0; },
     "stop bits: 1 (default), 1.5 (with 5 data bits) or 2"},
    {link_option::rtscts, "rtscts", "rtscts", "rtscts", link_option_kind::flag, 1, 0, 1, false, nullptr,
     [](const link_options &o) -> long long { return o.rtscts; },
     [](link_options &o, long long v) { o.rtscts = v != 0; },
     "hardware flow control (RTS/CTS)"},
    {link_option::xonxoff, "xonxoff", "xonxoff", "xonxoff", link_option_kind::flag, 1, 0, 1, false, nullptr,
     [](const link_options &o) -> long long { return o.xonxoff; },
     [](link_options &o, long long v) { o.xonxoff = v != 0; },
     "software flow control (XON/XOFF)"},
    // -1: left as the driver sets it (None in Python).
    {link_option::dtr, "dtr", "dtr", "dtr", link_option_kind::integer, 1, -1, 1, false, nullptr,
     [](const link_options &o) -> long long { return o.dtr; },
     [](link_options &o, long long v) { o.dtr = static_cast<int>(v); },
     "DTR on or off at open (default: as the driver has it)"},
    {link_option::rts, "rts", "rts", "rts", link_option_kind::integer, 1, -1, 1, false, nullptr,
     [](const link_options &o) -> long long { return o.rts; },
     [](link_options &o, long long v) { o.rts = static_cast<int>(v); },
     "RTS on or off at open (default: as the driver has it)"},
    {link_option::console, "console", "console", nullptr, link_option_kind::flag, 1, 0, 1, false, nullptr,
     [](const link_options &o) -> long long { return o.console; },
     [](link_options &o, long long v) { o.console = v != 0; },
     "keep the line's bytes outside frames (a board's boot log, its printf) for read_console"},
    {link_option::console_size, "console_size", "console_size", nullptr, link_option_kind::integer, 1, 1,
     link_max_console_size, false, nullptr, [](const link_options &o) -> long long { return o.console_size; },
     [](link_options &o, long long v) { o.console_size = static_cast<int>(v); },
     "how many console bytes are kept; past it the oldest go (console_overflows)"},
};

constexpr const link_option_row &link_option_info(link_option id)
{
    return link_option_table[static_cast<size_t>(id)];
}

// Where an opener's default is not the record's, each with its reason.
struct link_option_override {
    link_opener opener;
    link_option id;
    long long value;
    const char *why;
};

inline constexpr link_option_override link_option_overrides[] = {
    // A Link is quiet, holds its device alone and loses nothing: a full
    // queue of 1024 holds the line back.
    {link_opener::link_class, link_option::trace, 0, "a Link writes trace lines only when asked"},
    {link_opener::link_class, link_option::exclusive, 1, "one owner of a device in the system"},
    {link_opener::link_class, link_option::when_full, static_cast<long long>(link_when_full::wait),
     "a full queue holds the line back rather than drop a message"},
    {link_opener::link_class, link_option::queue_size, 1024, "room for 1024 messages"},
    // The module functions write the trace lines and drop a message that
    // finds their queue of 1023 full, as they always have, whatever the
    // record's defaults become; and they hold the device alone, as a Link.
    {link_opener::module, link_option::trace, 1, "the module functions trace every frame"},
    {link_opener::module, link_option::when_full, static_cast<long long>(link_when_full::drop),
     "a full queue drops the message and says so in the trace"},
    {link_opener::module, link_option::queue_size, 1023, "room for 1023 messages"},
    {link_opener::module, link_option::exclusive, 1, "one owner of a device in the system"},
    // The shell command writes its own output, not trace lines.
    {link_opener::command, link_option::trace, 0, "standard output is the command's"},
    {link_opener::command, link_option::exclusive, 1, "one owner of a device in the system"},
};

// The record an opener starts from: link_options{} with its overrides.
constexpr link_options link_options_for(link_opener opener)
{
    link_options options{};
    for (const link_option_override &o : link_option_overrides)
        if (o.opener == opener)
            link_option_info(o.id).set(options, o.value);
    return options;
}

// The default of one option for an opener, in the field's units.
constexpr long long link_option_default(link_opener opener, link_option id)
{
    return link_option_info(id).get(link_options_for(opener));
}

// True when the field of id may hold value.
bool link_option_accepts(link_option id, long long value);

#endif // FRAMELINK_LINK_OPTION_TABLE_H
