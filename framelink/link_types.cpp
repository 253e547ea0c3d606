// The baud rates a link takes (link_types.h); the options' ranges are
// checked from the option table (link_option_table.cpp).
#include "link_types.h"

bool link_baudrate_supported(int baudrate)
{
    return baudrate >= 1;
}
