// options.h -- the command-line parser of msgprobe, hexlog and framelink.
//
// Each program describes its options in one table of option_def (short
// name, long name, value name, help text, the function that takes the
// value); its usage line, its --help and its usage errors are made from that
// table, so what a program takes and what it says it takes cannot drift.
//
// The rules, the same in every program:
//   -x               a flag
//   -xyz             the flags x, y and z (bundled); a short option that
//                    takes a value ends the bundle: -qf FILE, -qfFILE
//   -bVALUE, -b VALUE, --baud=VALUE, --baud VALUE
//   --               every argument after it is an operand
//   -h, --help       the help on standard output (exit 0); --help=... is
//                    an unknown option
// Numbers are decimal: digits, and for seconds a decimal point; no sign, no
// spaces, no 0x, no exponent, no inf or nan.
//
// Invariants: parsing walks the arguments once, in order, and hands each
// option's value and each operand to the program as it comes, so a program
// that cares about order (framelink send's messages and files) sees it.
//
// Thread rules: none; main calls these before the program starts its work.
// The tables are constants.
#ifndef FRAMELINK_OPTIONS_H
#define FRAMELINK_OPTIONS_H

#include <cstdio>
#include <span>

// What a program was asked to do by its command line.
enum options_result {
    options_run = -1,  // go on and do the work
    options_done = 0,  // the help has been written: exit 0
    options_usage = 2, // a usage error has been written: exit 2
};

struct option_def {
    char short_name;        // 0: long form only
    const char *long_name;  // without "--"
    const char *value_name; // nullptr: a flag, which takes no value
    const char *help;       // for --help; '\n' starts a continued line
    bool (*take)(void *target, const char *value); // value is nullptr for a flag
    const char *complaint;  // the usage error when take refuses; "{}" is the value
};

struct option_program {
    const char *name;       // "msgprobe", "framelink send": starts every error line
    const char *usage;      // the usage line(s); nullptr: made from the table
    const char *operands;   // what follows the options in a made usage line
    const char *usage_note; // after the usage in help and errors, or nullptr
    const char *error_hint; // after the usage in errors only, or nullptr
    const char *about;      // help: what the program does, before the options
    const char *after;      // help: after the options, or nullptr
    std::span<const option_def> options;
    bool dash_is_operand;   // "-" alone is an operand (standard input)
    bool errors_as_written; // errors quote the argument as written ("-b",
                            // "--timestamps=yes"); otherwise by its long name
    // Takes an operand; returns nullptr, or the usage error ("{}" is the
    // argument), e.g. "unexpected argument '{}'".
    const char *(*operand)(void *target, const char *arg);
};

int options_parse(const option_program *program, std::span<char *const> args, void *target);
/* Walks args (the arguments after the program's name or command), handing
   each option's value to its take and each operand to program->operand, in
   order.  Returns options_run; options_done after writing the help on
   standard output for -h or --help; options_usage after writing a usage
   error on standard error (see options_complain) for an unknown option, a
   missing value, a value given to a flag, a value take refused or an
   operand refused. */

int options_complain(const option_program *program, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Writes "NAME: what is wrong", the usage, the usage note and the error hint
   on standard error.  Returns options_usage, for the program's checks that
   come after parsing ("no DEVICE given"). */

void options_usage_line(const option_program *program, FILE *to);
/* Writes the usage (and the usage note) to `to`. */

void options_help(const option_program *program, FILE *to);
/* Writes the whole help: usage, about, every option with its help, after. */

// ---- the values options take -------------------------------------------------

bool options_integer(const char *text, long low, long high, long *out);
/* A whole decimal number from low to high: digits only ("12"; not "+12",
   " 12", "0x10", "1e3").  *out is left alone when false. */

bool options_seconds(const char *text, double high, double *out);
/* A duration in decimal seconds from 0 to high: digits with at most one
   decimal point ("2", "0.5", ".5", "3."; not "0x10", "1e3", "-1", "inf"). */

bool options_baud(const char *text, int *out);
/* A line speed in bits per second: any whole number from 1 up (the
   standard termios rates and any other the driver can divide down to). */

#endif // FRAMELINK_OPTIONS_H
