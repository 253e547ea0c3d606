// The rate check of the options (link_types.h); the others are the option
// table's (link_option_table.h).
#include "link_types.h"

bool link_baudrate_supported(int baudrate)
{
    return baudrate >= 1;
}
