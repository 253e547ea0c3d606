// The options' checks (link_types.h).
#include "link_types.h"

#include "baud_rates.h"

bool link_baudrate_supported(int baudrate)
{
    return standard_baud_rate(baudrate);
}

link_status link_options_check(const link_options *o)
{
    if (!link_baudrate_supported(o->baudrate) || o->frame_interval_us < 0 || o->max_message < 0 ||
        o->max_message > link_max_message_limit || o->write_timeout_ms < -1 || o->connect_timeout_ms < 0 ||
        o->queue_size < 1 || o->queue_size > link_max_queue_size || o->console_size < 1 ||
        o->console_size > link_max_console_size ||
        (o->when_full != link_when_full::drop && o->when_full != link_when_full::wait))
        return link_bad_argument;
    return link_ok;
}

