// The error record: what each status and code becomes, as an errno and in
// words, is what every layer shows.
#include "link_error.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "transport.h"

namespace {

// Each row goes through link_error_of and then link_error_text, so it pins both the code kept in
// the record and the sentence made from that record.
TEST(LinkError, EveryCodeBecomesARealErrnoAndTheWordsSayWhy)
{
    // err is what goes in and code is what must come out. They differ in many rows: link_busy
    // enters with 0 and becomes EBUSY, and EAI_AGAIN becomes EAGAIN. For a refused option err
    // carries the Telnet option, and for a refused rate the rate the server set.
    struct error_case {
        link_status status;
        int err;
        int code;
        std::string text;
    };
    // Taken from strerror, not spelled out, because the wording belongs to the C library. The
    // std::string copy keeps it through the later strerror calls, which may reuse their buffer.
    const std::string refused = std::strerror(ECONNREFUSED);
    const error_case cases[] = {
        {link_no_port, ENOENT, ENOENT, std::strerror(ENOENT)},
        {link_no_port, ECONNREFUSED, ECONNREFUSED, refused},
        {link_busy, 0, EBUSY, std::string(std::strerror(EBUSY)) + " (another program has it open)"},
        {link_failed, ETIMEDOUT, ETIMEDOUT, "write failed: the other end is not reading"},
        {link_failed, EIO, EIO, std::string("write failed: ") + std::strerror(EIO)},
        {link_lost, 0, EIO, std::string("line lost: ") + std::strerror(EIO)},
        {link_no_ring, 0, 0, "out of memory"},
        {link_reentered, 0, 0, "a send within this thread's own send"},
        {link_bad_url, 0, EINVAL, "not a device path nor socket://HOST:PORT nor rfc2217://HOST:PORT"},
        {link_unresolved, EAI_NONAME, ENOENT, std::string("the host name doesn't resolve: ") + gai_strerror(EAI_NONAME)},
        {link_unresolved, EAI_AGAIN, EAGAIN, std::string("the host name doesn't resolve: ") + gai_strerror(EAI_AGAIN)},
        {link_unresolved, EAI_FAIL, EHOSTUNREACH, std::string("the host name doesn't resolve: ") + gai_strerror(EAI_FAIL)},
        {link_option_refused, telnet_option_binary, EPROTO, "the server refused the Telnet option BINARY"},
        {link_option_refused, telnet_option_com_port, EPROTO, "the server refused the Telnet option COM-PORT-OPTION"},
        {link_no_answer, 0, ETIMEDOUT,
         "the server did not answer the RFC 2217 negotiation (is it a raw port? use socket://)"},
        {link_rate_refused, 57600, EPROTO, "the server set 57600 bits per second, not the 9600 asked for"},
        {link_format_refused, 3, EPROTO, "the server refused no parity"},
    };
    for (const error_case &c : cases) {
        // 9600 stands for the rate asked for in each row. It shows in the text of
        // link_rate_refused, which must name both 57600 and 9600.
        const link_error e = link_error_of(c.status, c.err, 9600);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.code, c.code) << c.text;
        // The words come from the record alone, so it must keep more than code: the EAI_AGAIN row
        // has code EAGAIN, yet its text is still gai_strerror's.
        EXPECT_EQ(link_error_text(e), c.text);
    }
}

} // namespace
