// ports.cpp -- framelink ports: this machine's serial ports, and the PTYs
// named, as a table or (--json) as JSON, with what sysfs knows of each: the
// USB vendor and product ids, product, manufacturer, serial number and
// interface, and the /dev/serial/by-id name.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "ports.h"

namespace {

// s as a JSON string, quotes included; "null" for an empty s when
// empty_is_null.
std::string json_string(const std::string &s, bool empty_is_null = true)
{
    // Callers pass false for the fields that must stay strings even when empty (device, name,
    // kind, description); the rest become null, so a reader can tell "unknown" by type.
    if (s.empty() && empty_is_null)
        return "null";
    std::string out = "\"";
    // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, are copied
    // unchanged. As signed chars they would be negative, pass the c < 0x20 test and be escaped
    // wrongly.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// A USB id in hex ("1a86") as a JSON number, "null" when unknown.
std::string json_id(const std::string &hex)
{
    // JSON has no hex numbers, so the id is written in decimal: "1a86" comes out as 6790. A
    // negative value from port_id is what marks the id as unknown, so 0 is still printed as a
    // number.
    const long value = port_id(hex);
    return value < 0 ? "null" : std::to_string(value);
}

void print_json(const std::vector<port_info> &ports)
{
    std::string out = "[";
    for (size_t i = 0; i < ports.size(); ++i) {
        const port_info &p = ports[i];
        // The separator goes before each object, not after it, so no comma trails the last one. An
        // empty list skips the loop and closes as "[]" on a single line.
        out += i == 0 ? "\n" : ",\n";
        // Only the first word of kind is written. When it holds no space, find returns npos and
        // substr keeps the whole string.
        out += "  {\"device\": " + json_string(p.path, false) + ", \"name\": " + json_string(port_name(p), false) +
               ", \"kind\": " +
               json_string(p.kind.substr(0, p.kind.find(' ')), false) + ", \"by_id\": " + json_string(p.by_id) +
               ", \"description\": " + json_string(port_description(p), false) + ", \"vid\": " + json_id(p.vid) +
               ", \"pid\": " + json_id(p.pid) + ", \"serial_number\": " + json_string(p.serial_number) +
               ", \"manufacturer\": " + json_string(p.manufacturer) + ", \"product\": " + json_string(p.product) +
               ", \"interface\": " + json_string(p.interface) + ", \"target\": " + json_string(p.target) + "}";
    }
    out += ports.empty() ? "]\n" : "\n]\n";
    std::fputs(out.c_str(), stdout);
}

void print_table(const std::vector<port_info> &ports)
{
    // The longest path sets the column, so the subtraction in the padding below can't wrap. With a
    // longest path of 12 characters, one of 10 is followed by 4 spaces and the longest by 2.
    size_t width = 0;
    for (const port_info &port : ports)
        width = std::max(width, port.path.size());
    for (const port_info &port : ports) {
        std::string line = port.path;
        line.append(width - port.path.size() + 2, ' ');
        line += port.kind;
        if (!port.product.empty())
            line += "  \"" + port.product + "\"";
        if (!port.other.empty())
            line += "  " + port.other;
        std::printf("%s\n", line.c_str());
    }
}

// The handler's assignment yields true, which also serves as its result; a handler that returned
// false would be refusing its value, as --line does in reset.
constexpr option_def ports_options[] = {
    {0, "json", nullptr, "print a JSON array, one object a port: device, name,\n"
                         "kind, by_id, description, vid, pid (numbers), serial_number,\n"
                         "manufacturer, product, interface, target (the device a\n"
                         "PTY named leads to) (null when unknown)",
     [](void *a, const char *) { return static_cast<cli_args *>(a)->json = true; }, ""},
};

constexpr option_program ports_program = {
    .name = "framelink ports",
    .usage = "usage: framelink ports [PTY]...\n",
    .operands = nullptr,
    .usage_note = nullptr,
    .error_hint = "Try 'framelink ports --help'.\n",
    .about = "Lists this machine's serial ports (ttyUSB, ttyACM, and ttyS with a port\n"
             "behind it) and each PTY named, with the USB vendor:product and product\n"
             "string and the /dev/serial/by-id name where known.\n",
    .after = nullptr,
    .options = ports_options,
    .dash_is_operand = true,
    .errors_as_written = false,
    .operand = [](void *a, const char *arg) -> const char * {
        // The pointer into argv is kept as it is, and stays valid for the whole run.
        static_cast<cli_args *>(a)->ptys.push_back(arg);
        return nullptr;
    },
};

} // namespace

int run_ports(std::span<char *const> arguments)
{
    cli_args args;
    // Any status but options_run ends the command here, before a port is looked at, and becomes
    // the exit status.
    if (int status = options_parse(&ports_program, arguments, &args); status != options_run)
        return status;

    const port_roots roots = ports_roots();
    std::vector<port_info> ports = list_ports(roots);
    int status = exit_ok;
    // A PTY that can't be described is reported and skipped, so the others are still listed; the
    // failure stays in status and is returned after the output. Nothing here removes duplicates,
    // so a PTY named twice is listed twice.
    for (const char *path : args.ptys) {
        port_info info;
        if (int err = describe_port(roots, path, &info); err != 0) {
            // ENOTTY gets words of its own because strerror's text for it speaks of an ioctl,
            // which says little to someone who named the wrong path.
            say(path, "%s", err == ENOTTY ? "not a terminal" : std::strerror(err));
            status = exit_failure;
            continue;
        }
        ports.push_back(info);
    }
    // Tested before the check for an empty list, so that --json prints a valid empty array, not
    // the message meant for people.
    if (args.json) {
        print_json(ports);
        return status;
    }
    // Finding no ports is not a failure. When PTYs were named and none could be described, the
    // errors are already out, so this is passed over, the table prints nothing and status carries
    // the failure.
    if (ports.empty() && args.ptys.empty()) {
        std::fputs("framelink: no serial ports found\n", stderr);
        return exit_ok;
    }
    print_table(ports);
    return status;
}
