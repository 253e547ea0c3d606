// format.cpp -- the output formats of listen and request (format.h).
#include "format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// The length of the well-formed UTF-8 sequence at the start of s (1 to 4)
// with its code point in *code_point, or 0 when s starts with none: a stray
// continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF or a sequence cut short.
int utf8_sequence(std::span<const uint8_t> s, uint32_t *code_point)
{
    const uint8_t lead = s[0];
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    size_t count;
    uint32_t value;
    uint8_t low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3;
        value = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < count)
        return 0;
    for (size_t i = 1; i < count; ++i) {
        if (s[i] < low || s[i] > high)
            return 0;
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (s[i] & 0x3F);
    }
    *code_point = value;
    return static_cast<int>(count);
}

} // namespace

bool valid_utf8(std::span<const uint8_t> data)
{
    uint32_t code_point;
    for (size_t i = 0; i < data.size();) {
        const int count = utf8_sequence(data.subspan(i), &code_point);
        if (count == 0)
            return false;
        i += static_cast<size_t>(count);
    }
    return true;
}

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string *out, std::span<const uint8_t> data)
{
    for (uint8_t byte : data) {
        out->push_back(hex_digits[byte >> 4]);
        out->push_back(hex_digits[byte & 0x0F]);
    }
}

// The Unicode format characters (general category Cf), first and last of
// each run.
constexpr std::pair<uint32_t, uint32_t> format_characters[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// True for a code point the text format shows escaped although it is
// well-formed: C1 controls and DEL, format characters, and the line and
// paragraph separators, which a terminal or an editor may act on.
bool hidden_in_text(uint32_t code_point)
{
    if ((code_point >= 0x7F && code_point < 0xA0) || code_point == 0x2028 || code_point == 0x2029)
        return true;
    for (const auto &[first, last] : format_characters)
        if (code_point >= first && code_point <= last)
            return true;
    return false;
}

// text: printable UTF-8 as it is; \\, \n, \r, \t; every byte of anything
// else \xHH.
// json: a JSON string's inside, for data already known to be valid UTF-8.
enum class escape_style { text, json };

void append_escaped(std::string *out, std::span<const uint8_t> data, escape_style style)
{
    for (size_t i = 0; i < data.size();) {
        uint32_t code_point = 0;
        const int count = utf8_sequence(data.subspan(i), &code_point);
        const char *named = nullptr;
        switch (count == 0 ? 0xFFFFFFFFu : code_point) {
        case '\\': named = "\\\\"; break;
        case '\n': named = "\\n"; break;
        case '\r': named = "\\r"; break;
        case '\t': named = "\\t"; break;
        case '"': named = style == escape_style::json ? "\\\"" : nullptr; break;
        case '\b': named = style == escape_style::json ? "\\b" : nullptr; break;
        case '\f': named = style == escape_style::json ? "\\f" : nullptr; break;
        }
        if (named != nullptr) {
            out->append(named);
            ++i;
            continue;
        }
        const bool control = code_point < 0x20;
        if (style == escape_style::json && control) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code_point));
            out->append(escape);
            ++i;
        } else if (style == escape_style::text && (count == 0 || control || hidden_in_text(code_point))) {
            // Each byte of the sequence (one for a byte that starts none).
            for (int k = 0; k < std::max(count, 1); ++k) {
                out->append("\\x");
                out->push_back(hex_digits[data[i] >> 4]);
                out->push_back(hex_digits[data[i] & 0x0F]);
                ++i;
            }
        } else {
            out->append(reinterpret_cast<const char *>(data.data() + i), static_cast<size_t>(count));
            i += static_cast<size_t>(count);
        }
    }
}

// HH:MM:SS.mmm in local time.
void append_clock(std::string *out, const timespec &when)
{
    tm local;
    localtime_r(&when.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  when.tv_nsec / 1000000);
    out->append(text);
}

// ISO 8601 in UTC with microseconds: 2025-01-02T03:04:05.123456+00:00.
void append_iso_time(std::string *out, const timespec &when)
{
    tm utc;
    gmtime_r(&when.tv_sec, &utc);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%06ld+00:00", when.tv_nsec / 1000);
    out->append(text);
}

// One jsonl record of data arrived at when: a "device" field after the
// time when device is not empty, then kind (", \"console\": true" or
// nothing).
void append_record(std::string *out, std::span<const uint8_t> data, const timespec &when, std::string_view device,
                   const char *kind)
{
    out->append("{\"time\": \"");
    append_iso_time(out, when);
    out->append("\"");
    if (!device.empty()) {
        out->append(", \"device\": \"");
        append_escaped(out, {reinterpret_cast<const uint8_t *>(device.data()), device.size()}, escape_style::json);
        out->append("\"");
    }
    out->append(kind);
    out->append(", \"length\": " + std::to_string(data.size()) + ", \"data_hex\": \"");
    append_hex(out, data);
    out->push_back('"');
    if (valid_utf8(data)) {
        out->append(", \"text\": \"");
        append_escaped(out, data, escape_style::json);
        out->push_back('"');
    }
    out->append("}\n");
}

} // namespace

// One message as the format prints it, line feed included.
void format_message(std::string *out, output_format format, std::span<const uint8_t> data, const timespec &when,
                    std::string_view separator, std::string_view device)
{
    const std::span<const uint8_t> device_bytes{reinterpret_cast<const uint8_t *>(device.data()), device.size()};
    switch (format) {
    case output_format::raw:
        if (!device.empty()) {
            out->append(device);
            out->push_back(' ');
        }
        out->append(reinterpret_cast<const char *>(data.data()), data.size());
        out->append(separator);
        return;
    case output_format::text:
    case output_format::hex:
        append_clock(out, when);
        if (!device.empty()) {
            out->push_back(' ');
            append_escaped(out, device_bytes, escape_style::text);
        }
        out->append(" " + std::to_string(data.size()) + " ");
        if (format == output_format::text)
            append_escaped(out, data, escape_style::text);
        else
            append_hex(out, data);
        out->push_back('\n');
        return;
    case output_format::jsonl:
        append_record(out, data, when, device, "");
        return;
    }
}

void format_console(std::string *out, output_format format, std::span<const uint8_t> data, const timespec &when,
                    std::string_view device, console_line *line)
{
    if (format == output_format::jsonl) {
        append_record(out, data, when, device, ", \"console\": true");
        return;
    }
    const auto *bytes = reinterpret_cast<const char *>(data.data());
    if (device.empty() || line == nullptr) {
        out->append(bytes, data.size());
        return;
    }
    // Another line's text cut short: its line ends here, so each line
    // shows one device.
    if (line->open && line->device != device) {
        out->push_back('\n');
        line->open = false;
    }
    size_t at = 0;
    while (at < data.size()) {
        if (!line->open) {
            out->append(device);
            out->push_back(' ');
            line->device = device;
            line->open = true;
        }
        const void *end = std::memchr(bytes + at, '\n', data.size() - at);
        const size_t next = end ? static_cast<size_t>(static_cast<const char *>(end) - bytes) + 1 : data.size();
        out->append(bytes + at, next - at);
        if (end)
            line->open = false;
        at = next;
    }
}
