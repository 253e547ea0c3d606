// cable.cpp -- framelink cable: a virtual null-modem cable (cable.h) for
// tests in any language.  Prints the paths of its two ends on one line,
// relays until SIGINT, SIGTERM or the end of standard input, then writes
// what it did on standard error and removes the paths.
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cable.h"
#include "cli.h"

namespace {

struct cable_args {
    cable_options cable;
    bool seed_given = false;
};

cable_args *target(void *a)
{
    return static_cast<cable_args *>(a);
}

// --flip P and its kind: one definition, the field named.
template <double cable_damage::*rate>
bool take_rate(void *a, const char *v)
{
    return options_seconds(v, 1.0, &(target(a)->cable.damage.*rate));
}

constexpr option_def cable_program_options[] = {
    {0, "flip", "P", "share of frames with one bit turned over (0 to 1)", take_rate<&cable_damage::flip>,
     "--flip wants a share from 0 to 1, not '{}'"},
    {0, "lose", "P", "share of frames not passed on", take_rate<&cable_damage::lose>,
     "--lose wants a share from 0 to 1, not '{}'"},
    {0, "repeat", "P", "share of frames passed on twice", take_rate<&cable_damage::repeat>,
     "--repeat wants a share from 0 to 1, not '{}'"},
    {0, "cut", "P", "share of frames cut short", take_rate<&cable_damage::cut>,
     "--cut wants a share from 0 to 1, not '{}'"},
    {0, "garbage", "P", "share of frames given 1 to 400 bytes of noise before them",
     take_rate<&cable_damage::garbage>, "--garbage wants a share from 0 to 1, not '{}'"},
    {0, "one-way", nullptr, "damage only what goes from the first path to the second",
     [](void *a, const char *) {
         target(a)->cable.damage.both_ways = false;
         return true;
     },
     ""},
    {0, "seed", "N", "draw the damage from N (default: at random, said at the end)",
     [](void *a, const char *v) {
         long n;
         if (!options_integer(v, 0, LONG_MAX, &n))
             return false;
         target(a)->cable.seed = static_cast<uint64_t>(n);
         target(a)->seed_given = true;
         return true;
     },
     "--seed wants a whole number, 0 or more, not '{}'"},
    {0, "dir", "DIR", "make the ends DIR/a and DIR/b (DIR must exist)\n"
                      "instead of in a private folder",
     [](void *a, const char *v) {
         target(a)->cable.dir = v;
         return *v != '\0';
     },
     "--dir wants a folder, not '{}'"},
};

constexpr option_program cable_program = {
    .name = "framelink cable",
    .usage = "usage: framelink cable [OPTION]...\n",
    .operands = nullptr,
    .usage_note = nullptr,
    .error_hint = "Try 'framelink cable --help'.\n",
    .about = "A virtual null-modem cable: two pseudo-terminals whose paths it prints on\n"
             "its first line, separated by a space; what one end writes the other reads.\n"
             "It finds the frames on the way and damages the share of them each option\n"
             "gives, one kind a frame, each drawn from the seed and the frame's place in\n"
             "the stream, so a run repeats with its seed.  Bytes outside frames pass as\n"
             "they are.  It relays until SIGINT, SIGTERM or the end of standard input (a\n"
             "pipe or a terminal; /dev/null is not watched), then writes what it did on\n"
             "standard error and removes the paths.\n",
    .after = "\nExit status: 0 at the end of standard input; 130 after SIGINT, 143 after\n"
             "SIGTERM; 1 when the cable can't be made; 2 on a usage error.\n",
    .options = cable_program_options,
    .dash_is_operand = false,
    .errors_as_written = false,
    .operand = [](void *, const char *) -> const char * { return "unexpected argument '{}'"; },
};

// Standard input is watched for its end when it is a pipe, a socket or a
// terminal: a script's background job has /dev/null there.
bool watch_input()
{
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0)
        return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDIN_FILENO);
}

// At the end of standard input: a stop signal that came with it still
// counts (ppoll reports the input and leaves such a signal pending).
int pending_stop()
{
    sigset_t pending;
    if (sigpending(&pending) == 0)
        for (int signo : {SIGTERM, SIGINT})
            if (sigismember(&pending, signo) == 1)
                return 128 + signo;
    return exit_ok;
}

// Waits for a stop signal or the end of standard input.  Returns the exit
// status.
int relay_until_told(const sigset_t *wait_mask)
{
    const bool watching = watch_input();
    char sink[4096];
    while (stop_signal == 0) {
        pollfd p{watching ? STDIN_FILENO : -1, POLLIN, 0};
        const int n = ppoll(&p, 1, nullptr, wait_mask);
        if (n < 0 && errno != EINTR)
            return exit_failure;
        if (stop_signal == 0 && n > 0 && p.revents != 0) {
            const ssize_t r = read(STDIN_FILENO, sink, sizeof sink);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
                return pending_stop();
        }
    }
    return 128 + stop_signal;
}

} // namespace

int run_cable(std::span<char *const> arguments)
{
    cable_args args;
    if (int status = options_parse(&cable_program, arguments, &args); status != options_run)
        return status;
    if (!cable_damage_valid(args.cable.damage))
        return options_complain(&cable_program, "the shares add up to more than 1");
    if (!args.seed_given && getrandom(&args.cable.seed, sizeof args.cable.seed, 0) < 0)
        args.cable.seed = static_cast<uint64_t>(getpid()) ^ static_cast<uint64_t>(time(nullptr));
    args.cable.seed &= static_cast<uint64_t>(LONG_MAX); // a seed --seed takes back

    sigset_t wait_mask;
    block_stop_signals(&wait_mask);
    framelink_cable *cable = nullptr;
    int err = 0;
    if (const cable_status st = cable_open(&cable, &args.cable, &err); st != cable_ok) {
        const char *where = args.cable.dir.empty() ? "cable" : args.cable.dir.c_str();
        say(where, "%s", st == cable_exists ? "a or b is there already" : std::strerror(err));
        return exit_failure;
    }
    std::printf("%s %s\n", cable_path(cable, 0), cable_path(cable, 1));
    std::fflush(stdout);

    const int status = relay_until_told(&wait_mask);
    cable_stats s{};
    cable_read_stats(cable, &s);
    cable_close(cable);
    std::fprintf(stderr, "%-18s %" PRIu64 "\n", "seed", args.cable.seed);
    for (const cable_counter_info &f : cable_counter_table)
        std::fprintf(stderr, "%-18s %" PRIu64 "\n", f.name, s.*f.value);
    return status;
}
