// tool_args.h -- the command line both tools share: an optional device path
// in place of /dev/ttyUSB1, -h/--help for a one-line usage.
#ifndef FRAMELINK_TOOL_ARGS_H
#define FRAMELINK_TOOL_ARGS_H

#include <cstdio>
#include <cstring>

inline constexpr const char *default_device = "/dev/ttyUSB1";

// Sets *device from the command line.  Returns -1 when the tool is to run,
// otherwise the status it exits with: 0 after printing the usage for
// -h/--help, 2 after printing it to standard error for too many arguments.
inline int tool_parse_args(int argc, char **argv, const char *name, const char **device)
{
    *device = default_device;
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [DEVICE]\n", name);
        return 2;
    }
    if (argc == 2) {
        if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
            std::printf("usage: %s [DEVICE]\n", name);
            return 0;
        }
        *device = argv[1];
    }
    return -1;
}

#endif // FRAMELINK_TOOL_ARGS_H
