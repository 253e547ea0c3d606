// format.h -- how listen and request print a message: text, hex, raw or
// jsonl (cli.h's output_format).
//
// text: "HH:MM:SS.mmm LENGTH MESSAGE\n" in local time, the message escaped so
//       that no byte of it can move the cursor, change the terminal's state
//       or reorder what it shows: printable UTF-8 as it is; \\, \n, \r, \t;
//       every byte of a C0 or C1 control, of a Unicode format character
//       (general category Cf: the bidi embeddings and isolates, U+200B to
//       U+200F, U+FEFF, ...), of U+2028 and U+2029, and every byte that is
//       not well-formed UTF-8 as \xHH.
// hex:  "HH:MM:SS.mmm LENGTH HEX\n", lowercase.
// raw:  the bytes, then the separator (none by default).
// jsonl: {"time": ISO 8601 UTC, "length": N, "data_hex": "...", "text": "..."}
//       a line, "text" only when the message is valid UTF-8.
// Console bytes (listen --console): as they are, or in jsonl a record of
//       their own, {"time": ..., "console": true, "length": N, ...} as a
//       message's, with their arrival time; from several devices, each
//       line (each record's "device") names its device.
//
// Thread rules: none; pure functions of their arguments.
#ifndef FRAMELINK_CLI_FORMAT_H
#define FRAMELINK_CLI_FORMAT_H

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "cli.h"

void format_message(std::string *out, output_format format, std::span<const uint8_t> data, const timespec &when,
                    std::string_view separator, std::string_view device = {});
/* Appends one message as format prints it, its line feed (or for raw the
   separator) included.  A device, when not empty, tags it: a column after
   the time (text, hex), a "device" field after "time" (jsonl), the device
   and a space before the bytes (raw). */

// The console's last line as format_console wrote it: open while it has
// not ended, and the device whose it is.
struct console_line {
    std::string_view device;
    bool open = false;
};

void format_console(std::string *out, output_format format, std::span<const uint8_t> data, const timespec &when,
                    std::string_view device = {}, console_line *line = nullptr);
/* Appends console bytes as listen --console writes them: in jsonl a record
   with their arrival time, in any other format the bytes alone.  A device,
   when not empty, tags them as it tags a message: a "device" field after
   "time" (jsonl); otherwise the device and a space before each line, line
   keeping track of where the last one ended (a line of another device left
   open is ended with a line feed first). */

bool valid_utf8(std::span<const uint8_t> data);
/* True when data is well-formed UTF-8 (no overlong forms, no surrogates,
   nothing above U+10FFFF, no sequence cut short). */

#endif // FRAMELINK_CLI_FORMAT_H
