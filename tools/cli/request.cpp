// request.cpp -- framelink request: sends each DATA as a message, then
// prints the reply (or --count replies) that arrives on the same open line,
// so no reply is lost between a send and a listen that each open the port.
#include <cstring>
#include <memory>

#include "cli.h"

namespace {

// The help text of --timeout states this number too, so the two have to change together.
constexpr double default_reply_timeout = 5;

// The rows shared with other commands come in by name; --timeout, --keep-input and the help text
// of --count are written here. Up to 1e9 seconds are accepted for the timeout.
constexpr option_def request_options[] = {
    {'t', "timeout", "SECONDS", "wait SECONDS for the replies, counted from the end of\n"
                                "the sending (default 5); fewer than N by then is a failure",
     [](void *a, const char *v) { return options_seconds(v, 1e9, &cli_target(a)->timeout); },
     "--timeout wants seconds, 0 or more, not '{}'"},
    {'n', "count", "N", "wait for N replies (default 1)", output_option_count.take, output_option_count.complaint},
    output_option_format,
    output_option_separator,
    send_option_file,
    send_option_quiet,
    CLI_LINE_OPTIONS,
    line_option_interval,
    line_option_max_message,
    line_option_connect_timeout,
    line_option_stats,
    line_option_message_crc,
    line_option_reconnect,
    {0, "keep-input", nullptr, "keep what arrived before the sending: a message already\n"
                               "waiting is printed as a reply (by default it is dropped)",
     [](void *a, const char *) { return cli_target(a)->keep_input = true; }, ""},
};

// With dash_is_operand set, a lone - reaches take_device_then_messages as an operand, which is how
// standard input is named as DATA.
constexpr option_program request_program = {
    .name = "framelink request",
    .usage = "usage: framelink request [OPTION]... DEVICE DATA...\n",
    .operands = nullptr,
    .usage_note = nullptr,
    .error_hint = "Try 'framelink request --help'.\n",
    .about = "Sends each DATA (its UTF-8 bytes; - for standard input) as one message,\n"
             "then prints the reply, or N replies, as listen prints messages, all on\n"
             "one open line.  What arrived before the sending is dropped first, unless\n"
             "--keep-input.  Exits 1 when the replies do not come in time.\n",
    .after = nullptr,
    .options = request_options,
    .dash_is_operand = true,
    .errors_as_written = false,
    .operand = take_device_then_messages,
};

} // namespace

int run_request(std::span<char *const> arguments)
{
    cli_args args;
    // Both defaults have to be in place before options_parse, which overwrites them when --count
    // or --timeout is given; set afterwards, they would undo the user's choice.
    args.count = 1;
    args.timeout = default_reply_timeout;
    if (int status = options_parse(&request_program, arguments, &args); status != options_run)
        return status;
    if (args.device == nullptr)
        return options_complain(&request_program, "no DEVICE given");
    if (int status = check_sources(&request_program, args); status != exit_ok)
        return status;
    // This can be judged only once all arguments are parsed, since --separator may stand before
    // the --format it depends on.
    if (args.separator_given && args.format != output_format::raw)
        return options_complain(&request_program, "--separator is for --format raw");

    // All the DATA is read and its length checked before run_on_line, so an unreadable file or a
    // message over --max-message ends the command with nothing sent.
    if (load_messages(&args) != exit_ok)
        return exit_failure;
    args.line.when_full = link_when_full::wait; // replies wait, however many come

    // The lambda captures nothing and gets the arguments as a parameter, in the same shape as the
    // plain functions send and reset hand to run_on_line.
    return run_on_line(args, [](framelink_link *link, const cli_args &a, const sigset_t *wait_mask) {
        // The drop has to come before the sending: done after it, a quick reply could be thrown
        // away and the wait would then run into its timeout.
        if (!a.keep_input)
            link_reset_input(link); // a boot message or a late reply is no answer to this request
        // Replies are awaited only when every message went out. A failed send, or one ended by a
        // signal (130 after SIGINT), returns its own status at once and no reply is printed.
        const int status = send_messages(link, a, wait_mask);
        return status == exit_ok ? print_messages(link, a, wait_mask) : status;
    });
}
