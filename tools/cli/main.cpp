// main.cpp -- the framelink shell command: sends messages, prints the
// messages that arrive, sends a request and prints its reply, lists the
// serial ports.  The commands, their exit statuses and their signal rules
// are in cli.h; each command is a room of its own.
#include <cstdio>
#include <span>
#include <string_view>

#include "cli.h"

#ifndef FRAMELINK_VERSION
// This fallback holds only when the build passes no FRAMELINK_VERSION of its own; --version then
// prints "framelink unknown".
#define FRAMELINK_VERSION "unknown"
#endif

namespace {

// Ends in a line feed because both usage errors below paste it in through %s, between their own
// message and the "Try" hint.
constexpr const char *program_usage = "usage: framelink COMMAND [OPTION]... [ARGUMENT]...\n";

constexpr const char *program_help =
    "usage: framelink COMMAND [OPTION]... [ARGUMENT]...\n"
    "\n"
    "Messages over a serial line in CRC-checked 240-byte frames.\n"
    "\n"
    "Commands:\n"
    "  send DEVICE [MESSAGE]...  send each MESSAGE, a file or standard input\n"
    "  listen DEVICE...          print each message as it arrives, on each DEVICE\n"
    "  request DEVICE DATA...    send, then print the reply on the same line\n"
    "  ports [PTY]...            list this machine's serial ports\n"
    "  reset DEVICE              pulse DTR or RTS to reset the board on DEVICE\n"
    "  cable [OPTION]...         a virtual null-modem cable that can damage frames\n"
    "\n"
    "  -h, --help                show this help and exit\n"
    "      --version             show the version and exit\n"
    "\n"
    "DEVICE is a serial device's path, or a port that ser2net serves on another\n"
    "host: socket://HOST:PORT (raw TCP) or rfc2217://HOST:PORT (Telnet, RFC 2217).\n"
    "'framelink COMMAND --help' shows a command's options.\n"
    "Exit status: 0 success, 1 failure, 2 usage error; 130 after Ctrl-C (SIGINT),\n"
    "143 after SIGTERM, 141 when standard output was closed.\n";

} // namespace

int main(int argc, char **argv)
{
    // This test also guards the subtraction below: with fewer than two arguments, argc - 2 would
    // be negative and turn into a huge size_t.
    if (argc < 2) {
        std::fprintf(stderr, "framelink: no command given\n%sTry 'framelink --help'.\n", program_usage);
        return exit_usage;
    }
    const std::string_view command = argv[1];
    // The span leaves out the program name and the command: "framelink send /dev/ttyUSB0 hi" has
    // argc 4 and passes on two arguments. With a command alone it is empty, and argv + 2 is only
    // the address of argv's closing null.
    const std::span<char *const> args(argv + 2, static_cast<size_t>(argc - 2));
    // Only the first word is compared, so "framelink send --help" goes on to run_send, which
    // answers with its own options.
    if (command == "-h" || command == "--help") {
        std::fputs(program_help, stdout);
        return exit_ok;
    }
    if (command == "--version") {
        std::printf("framelink %s\n", FRAMELINK_VERSION);
        return exit_ok;
    }
    if (command == "send")
        return run_send(args);
    if (command == "listen")
        return run_listen(args);
    if (command == "request")
        return run_request(args);
    if (command == "ports")
        return run_ports(args);
    if (command == "reset")
        return run_reset(args);
    if (command == "cable")
        return run_cable(args);
    // The %.*s form takes the length from the view, since a string_view does not promise a closing
    // null; the precision has to be an int, hence the cast.
    std::fprintf(stderr, "framelink: unknown command '%.*s'\n%sTry 'framelink --help'.\n",
                 static_cast<int>(command.size()), command.data(), program_usage);
    return exit_usage;
}
