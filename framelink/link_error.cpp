// One record for what went wrong, and its description (link_error.h).
#include "link_error.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "transport.h"

namespace {

// A getaddrinfo failure as the errno that tells it.
int resolve_errno(int gai)
{
    // The input is a getaddrinfo code, numbered apart from errno, so it must pass through here
    // before strerror sees it.
    switch (gai) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    // Not every C library defines this code, hence the guard.
    case EAI_NODATA:
#endif
        return ENOENT; // no such host
    case EAI_AGAIN: return EAGAIN;
    case EAI_MEMORY: return ENOMEM;
    case EAI_FAMILY:
    case EAI_SERVICE:
    case EAI_SOCKTYPE: return EINVAL;
    // Whatever is not listed lands here, EAI_FAIL and EAI_SYSTEM among them.
    default: return EHOSTUNREACH;
    }
}

// What err means depends on status: a getaddrinfo code, a Telnet option, a rate or the number of a
// line setting. It must therefore be the raw value, before link_error_of puts an errno in its
// place.
std::string url_detail(link_status status, int err, int baudrate)
{
    switch (status) {
    case link_bad_url:
        return "not a device path nor socket://HOST:PORT nor rfc2217://HOST:PORT";
    case link_unresolved:
        return std::string("the host name doesn't resolve: ") + gai_strerror(err);
    case link_option_refused:
        return std::string("the server refused the Telnet option ") +
               (err == telnet_option_binary ? "BINARY" : err == telnet_option_com_port ? "COM-PORT-OPTION"
                                                                                       : std::to_string(err));
    case link_no_answer:
        return "the server did not answer the RFC 2217 negotiation (is it a raw port? use socket://)";
    case link_rate_refused:
        return "the server set " + std::to_string(err) + " bits per second, not the " + std::to_string(baudrate) +
               " asked for";
    case link_format_refused: {
        // err indexes the table: 3 gives "no parity". Entries 0 and 1 only pad it; the range test
        // keeps them, and numbers past 5, from being used.
        static const char *const settings[] = {"", "", "8 data bits", "no parity", "1 stop bit", "no flow control"};
        return std::string("the server refused ") + (err >= 2 && err <= 5 ? settings[err] : "a line setting");
    }
    default:
        return "";
    }
}

} // namespace

bool link_error_is_url(link_status status)
{
    // Relies on the enum's values descending from link_bad_url to link_format_refused. A status
    // numbered between them counts as a URL one, and link_error_text then shows its detail alone.
    return status <= link_bad_url && status >= link_format_refused;
}

link_error link_error_of(link_status status, int err, int baudrate)
{
    // Code starts as err itself; the switch replaces it where err is no errno or may be 0.
    link_error e{status, err, url_detail(status, err, baudrate)};
    switch (status) {
    case link_bad_url: e.code = EINVAL; break;
    case link_unresolved: e.code = resolve_errno(err); break;
    case link_no_answer: e.code = ETIMEDOUT; break;
    case link_option_refused:
    case link_rate_refused:
    case link_format_refused: e.code = EPROTO; break;
    case link_busy:
        e.code = err != 0 ? err : EBUSY;
        e.detail = "another program has it open";
        break;
    case link_failed:
        // Other write errors keep an empty detail, so link_error_text falls back on the errno's
        // words.
        if (err == ETIMEDOUT) // no room for the whole write timeout: nothing drains the line
            e.detail = "the other end is not reading";
        break;
    case link_lost:
        // With err 0 the text becomes "line lost: Input/output error".
        e.code = err != 0 ? err : EIO;
        if (e.code == transport_flooded_errno) // the system's words alone don't say why
            e.detail = transport_loss_text(e.code);
        break;
    default: break;
    }
    return e;
}

const char *link_status_words(link_status status)
{
    // The URL statuses have no words here and would give "failed"; link_error_text returns their
    // detail before asking.
    switch (status) {
    case link_failed: return "write failed";
    case link_no_port: return "cannot open it";
    case link_no_ring: return "out of memory";
    case link_no_thread: return "cannot start the receive thread";
    case link_already_open: return "already open";
    case link_not_open: return "not open";
    case link_timeout: return "timed out";
    case link_closed: return "the link was closed";
    case link_lost: return "line lost";
    case link_interrupted: return "interrupted";
    case link_busy: return "busy";
    case link_bad_argument: return "an option is out of range";
    case link_forked: return "link belongs to another process";
    case link_reentered: return "a send within this thread's own send";
    default: return "failed";
    }
}

std::string link_error_text(const link_error &e)
{
    if (link_error_is_url(e.status))
        return e.detail;
    // Must precede the general detail test, which would drop the errno's words.
    if (e.status == link_busy)
        return std::string(std::strerror(e.code)) + " (" + e.detail + ")";
    if (!e.detail.empty())
        return std::string(link_status_words(e.status)) + ": " + e.detail;
    // The system's words stand alone here, as in "No such file or directory" for ENOENT.
    if (e.code != 0 && e.status == link_no_port)
        return std::strerror(e.code);
    if (e.code != 0)
        return std::string(link_status_words(e.status)) + ": " + std::strerror(e.code);
    return link_status_words(e.status);
}
