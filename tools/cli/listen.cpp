// listen.cpp -- framelink listen: prints each message as it arrives, on one
// line or several (the loop, which request shares, is listen_lines.cpp).
#include <algorithm>
#include <cstring>

#include "cli.h"

namespace {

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
        if (args->device == nullptr)
            args->device = arg;
        else if (std::find_if(args->devices.begin(), args->devices.end(),
                              [&](const char *d) { return std::strcmp(d, arg) == 0; }) != args->devices.end())
            return "DEVICE '{}' given twice";
        args->devices.push_back(arg);
        return nullptr;
    },
};

} // namespace

int run_listen(std::span<char *const> arguments)
{
    cli_args args;
    if (int status = options_parse(&listen_program, arguments, &args); status != options_run)
        return status;
    if (args.device == nullptr)
        return options_complain(&listen_program, "no DEVICE given");
    if (args.separator_given && args.format != output_format::raw)
        return options_complain(&listen_program, "--separator is for --format raw");

    args.line.when_full = link_when_full::wait; // a slow standard output holds the line back, losing nothing
    return run_on_lines(args);
}
