// link_option_table.cpp -- the range checks of a link's options, from the
// table (link_option_table.h).
#include "link_option_table.h"

namespace {

constexpr bool table_in_order()
{
    for (size_t i = 0; i < std::size(link_option_table); ++i)
        if (static_cast<size_t>(link_option_table[i].id) != i)
            return false;
    return true;
}
static_assert(table_in_order(), "link_option_table is indexed by link_option");

} // namespace

bool link_option_accepts(link_option id, long long value)
{
    const link_option_row &row = link_option_info(id);
    if (value < row.min || value > row.max)
        return false;
    return row.kind != link_option_kind::rate || link_baudrate_supported(static_cast<int>(value));
}

link_status link_options_check(const link_options *options)
{
    for (const link_option_row &row : link_option_table)
        if (!link_option_accepts(row.id, row.get(*options)))
            return link_bad_argument;
    // A UART sends 1.5 stop bits after 5 data bits only.
    if (options->stopbits == ZU_SERIAL_STOPBITS_1_5 && options->bytesize != 5)
        return link_bad_argument;
    return link_ok;
}
