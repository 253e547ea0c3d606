// reset.cpp -- framelink reset: pulses DTR or RTS on a line to reset the
// board behind it (the auto-reset circuit of an Arduino, an ESP32's EN):
// the line is raised for --hold seconds, then dropped.  Nothing else is
// sent or read.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string_view>

#include "cli.h"
#include "transport.h"

namespace {

// The help and the complaint of --hold both spell out this limit as 60, so a change here has to
// reach them as well.
constexpr double max_hold_seconds = 60;

constexpr option_def reset_options[] = {
    {'l', "line", "LINE", "the line to pulse: dtr (default) or rts",
     [](void *a, const char *v) {
         const std::string_view name = v;
         // Zero stands for "neither name", so this relies on both ZU_SERIAL constants being
         // nonzero. The comparison is exact: "rts" is taken, "RTS" is refused with the complaint
         // below.
         cli_target(a)->reset_line = name == "dtr" ? ZU_SERIAL_DTR : name == "rts" ? ZU_SERIAL_RTS : 0;
         return cli_target(a)->reset_line != 0;
     },
     "--line wants dtr or rts, not '{}'"},
    {0, "hold", "SECONDS", "how long the line is held raised (default 0.1, at most 60)",
     [](void *a, const char *v) { return options_seconds(v, max_hold_seconds, &cli_target(a)->hold); },
     "--hold wants seconds from 0 to 60, not '{}'"},
    line_option_baud,
};

// Unlike send and request, reset reads no standard input, so a lone - is not let through as an
// operand.
constexpr option_program reset_program = {
    .name = "framelink reset",
    .usage = "usage: framelink reset [OPTION]... DEVICE\n",
    .operands = nullptr,
    .usage_note = nullptr,
    .error_hint = "Try 'framelink reset --help'.\n",
    .about = "Resets the board on DEVICE: raises DTR (or RTS) for --hold seconds, then\n"
             "drops it.  DEVICE may be rfc2217://HOST:PORT; socket:// has no modem lines.\n",
    .after = nullptr,
    .options = reset_options,
    .dash_is_operand = false,
    .errors_as_written = false,
    .operand = take_device,
};

// Waits seconds with the stop signals let in: false when one came.
bool hold_for(double seconds, const sigset_t *wait_mask)
{
    // Splits the seconds into the two fields: 2.5 gives 2 s and 500000000 ns. The fmod keeps the
    // second field under 1e9, which ppoll requires.
    timespec left{static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
    // With no descriptors, ppoll is a plain sleep that returns 0 when the time is up. It swaps in
    // wait_mask only for the sleep itself, so a stop signal held back until then interrupts it at
    // once and can't slip in between a check and the sleep.
    while (ppoll(nullptr, 0, &left, wait_mask) < 0 && errno == EINTR)
        if (stop_signal != 0)
            return false;
    return true;
}

int pulse(framelink_link *link, const cli_args &args, const sigset_t *wait_mask)
{
    const char *name = args.reset_line == ZU_SERIAL_DTR ? "DTR" : "RTS";
    int err = 0;
    int status = link_set_modem_line(link, args.reset_line, true, &err);
    // The two special cases come before the general one because they can be explained in plain
    // words; any other failure goes to say_line_failure with its status and errno.
    if (status == link_failed && err == ENOTTY) {
        say(args.device, "the device has no modem lines (a pseudo-terminal?)");
        return exit_failure;
    }
    if (status == link_format_refused) {
        say(args.device, "the line refused to raise %s", name);
        return exit_failure;
    }
    if (status != link_ok) {
        say(args.device, "can't raise %s", name);
        say_line_failure(link, args.device, status, err);
        return exit_failure;
    }
    // The result is kept for the end, not acted on here, so that an interrupted hold still goes
    // through the drop below.
    const bool held = hold_for(args.hold, wait_mask);
    // Dropped whatever came: a board is never left held in reset.
    status = link_set_modem_line(link, args.reset_line, false, &err);
    // A failed drop outranks the signal: the command then exits with exit_failure even if Ctrl-C
    // cut the hold short.
    if (status != link_ok) {
        say(args.device, "can't drop %s", name);
        say_line_failure(link, args.device, status, err);
        return exit_failure;
    }
    // An interrupted hold follows the shell's convention: SIGINT is 2 and gives 130, SIGTERM is 15
    // and gives 143.
    return held ? exit_ok : 128 + stop_signal;
}

} // namespace

int run_reset(std::span<char *const> arguments)
{
    cli_args args;
    if (int status = options_parse(&reset_program, arguments, &args); status != options_run)
        return status;
    if (args.device == nullptr)
        return options_complain(&reset_program, "no DEVICE given");
    transport_url where;
    // Only an argument that parses as a URL and is of the socket kind is turned away, before
    // anything is opened. One that does not parse is not an error here; it goes on to run_on_line
    // like any other device.
    if (transport_parse_url(args.device, &where) == transport_ok && where.kind == transport_kind::socket) {
        say(args.device, "socket:// has no modem lines to reset with (rfc2217:// has)");
        return exit_failure;
    }
    return run_on_line(args, pulse);
}
