// listen.cpp -- framelink listen: prints each message as it arrives, on one
// line or several (the loop, which request shares, is listen_lines.cpp).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "cli.h"

namespace {

// How many DEVICEs came before --console: its FILE, when one follows it, is
// the next operand.  Parsing runs once, on the main thread, before
// anything else.
size_t operands_before_console = 0;

// The option itself takes no argument, so a FILE after it arrives as an ordinary operand. The
// count noted here is the index that operand will have: in "A --console F B" it is 1, where F
// lands. If the option is repeated, the last position counts.
bool take_console_option(cli_args *args)
{
    args->console = true;
    operands_before_console = args->devices.size();
    return true;
}

// --interval borrows the parsing and complaint of the shared option but has its own help text, so
// a set of options written for send is accepted here too.
constexpr option_def listen_options[] = {
    output_option_format,
    output_option_separator,
    output_option_count,
    {'t', "timeout", "SECONDS", "stop SECONDS after the start, all messages counted;\n"
                                "with --count, fewer than N messages by then is a failure",
     [](void *a, const char *v) { return options_seconds(v, 1e9, &static_cast<cli_args *>(a)->timeout); },
     "--timeout wants seconds, 0 or more, not '{}'"},
    CLI_LINE_OPTIONS,
    {0, "interval", "SECONDS", "taken as send takes it; listen sends nothing",
     line_option_interval.take, line_option_interval.complaint},
    line_option_max_message,
    line_option_connect_timeout,
    line_option_stats,
    line_option_message_crc,
    line_option_reconnect,
    {0, "console", nullptr, "write the line's bytes outside frames (a board's boot log) to\n"
                            "standard error as they come, or append them to FILE: the\n"
                            "argument after --console when a DEVICE follows or precedes\n"
                            "it; in jsonl, as records of their own with their arrival time;\n"
                            "from several DEVICEs, each line tagged with its DEVICE",
     [](void *a, const char *) { return take_console_option(static_cast<cli_args *>(a)); }, ""},
};

constexpr option_program listen_program = {
    .name = "framelink listen",
    .usage = "usage: framelink listen [OPTION]... DEVICE\n"
             "  or:  framelink listen [OPTION]... DEVICE DEVICE...\n",
    .operands = nullptr,
    .usage_note = nullptr,
    .error_hint = "Try 'framelink listen --help'.\n",
    .about = "Prints each message as it arrives.  With several DEVICEs, on all of them\n"
             "at once, each message tagged with its DEVICE: a column after the time\n"
             "(text, hex), a \"device\" field (jsonl), \"DEVICE \" before it (raw);\n"
             "--count and --timeout count over them all.\n",
    .after = nullptr,
    .options = listen_options,
    .dash_is_operand = true,
    .errors_as_written = false,
    .operand = [](void *a, const char *arg) -> const char * {
        auto *args = static_cast<cli_args *>(a);
        // device mirrors the first entry of devices. A console FILE passes through here as well,
        // before it can be told apart, so "A --console A" is refused as a repeat. The comparison
        // is by spelling: two different paths to one device both pass.
        if (args->device == nullptr)
            args->device = arg;
        else if (std::find_if(args->devices.begin(), args->devices.end(),
                              [&](const char *d) { return std::strcmp(d, arg) == 0; }) != args->devices.end())
            return "DEVICE '{}' given twice";
        args->devices.push_back(arg);
        return nullptr;
    },
};

// After parsing: --console's FILE, when one came right after it with a
// DEVICE beside it, is taken out of the operands.
void sort_operands(cli_args *args)
{
    // A lone operand is always the DEVICE, so "--console A" leaves the console on standard error,
    // as does "A B --console", where the index 2 is past the last operand. "--console A B" takes A
    // as the FILE.
    if (!args->console || args->devices.size() < 2 || operands_before_console >= args->devices.size())
        return;
    args->console_file = args->devices[operands_before_console];
    args->devices.erase(args->devices.begin() + static_cast<std::ptrdiff_t>(operands_before_console));
    // The FILE may have been the first operand, as in "--console F A", where device still points
    // at F. At least one entry remains, since there were two or more.
    args->device = args->devices.front();
}

} // namespace

// Parses, sorts the operands, checks what depends on several options at once, then opens the
// console's destination and hands over to run_on_lines. The order matters: device and console_file
// are settled only after sort_operands.
int run_listen(std::span<char *const> arguments)
{
    cli_args args;
    if (int status = options_parse(&listen_program, arguments, &args); status != options_run)
        return status;
    sort_operands(&args);
    if (args.device == nullptr)
        return options_complain(&listen_program, "no DEVICE given");
    // Checked after parsing because --format may come later on the command line than --separator.
    if (args.separator_given && args.format != output_format::raw)
        return options_complain(&listen_program, "--separator is for --format raw");

    args.line.when_full = link_when_full::wait; // a slow standard output holds the line back, losing nothing
    if (args.console) {
        args.line.console = true;
        args.console_fd = STDERR_FILENO;
        // Opened before any line, so a bad path fails without touching a device. O_APPEND keeps
        // what earlier runs wrote.
        if (args.console_file != nullptr &&
            (args.console_fd = open(args.console_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) < 0) {
            say(args.console_file, "%s", std::strerror(errno));
            return exit_failure;
        }
    }
    const int status = run_on_lines(args);
    // Only a descriptor opened here is closed; without a FILE, console_fd is standard error itself
    // or was never set here.
    if (args.console_file != nullptr)
        close(args.console_fd);
    return status;
}
