// baud_rates.h -- the rates a serial line may be set to: the standard
// termios rates, 50 to 4000000 bits per second.  The link and the tools
// check a rate against this list before they open a port.
//
// Thread rules: none; constants only.
#ifndef FRAMELINK_BAUD_RATES_H
#define FRAMELINK_BAUD_RATES_H

#include <algorithm>
#include <iterator>

inline constexpr int standard_baud_rates[] = {
    50,      75,      110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,    4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000,  921600,  1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

// True for a rate in standard_baud_rates.
constexpr bool standard_baud_rate(int rate)
{
    return std::find(std::begin(standard_baud_rates), std::end(standard_baud_rates), rate) !=
           std::end(standard_baud_rates);
}

#endif // FRAMELINK_BAUD_RATES_H
