// link_error.h -- one record for what went wrong with a link: its status, a
// real errno, and the detail in words, and the one function that describes
// it.  The link, the shell command, Link and the module functions all show
// failures through it.
//
// Invariant: code is an errno value (0 only when the status has none); the
// codes some statuses carry in link_open's *err (a getaddrinfo code, a
// Telnet option, an RFC 2217 command, a rate) are turned into an errno
// (ENOENT, EHOSTUNREACH, EPROTO, ETIMEDOUT, ...) and told in detail.  No
// locks, no threads, no Python.
#ifndef FRAMELINK_LINK_ERROR_H
#define FRAMELINK_LINK_ERROR_H

#include <string>

#include "link_types.h"

struct link_error {
    link_status status = link_ok;
    int code = 0;       // errno
    std::string detail; // what the status and the errno don't say; may be empty
};

// The record for a call's result: status and the *err it set (link_lost's
// errno is link_lost_errno), with baudrate the rate asked for.
link_error link_error_of(link_status status, int err, int baudrate = 0);

// The status alone in words: "cannot open it", "line lost", ...
const char *link_status_words(link_status status);

// What went wrong, in words, as every layer shows it:
// "line lost: Input/output error", "Device or resource busy (another
// program has it open)", "the server refused the Telnet option BINARY".
std::string link_error_text(const link_error &e);

// True for the statuses of a line given as a URL (link_bad_url to
// link_format_refused), whose detail says it all.
bool link_error_is_url(link_status status);

#endif // FRAMELINK_LINK_ERROR_H
