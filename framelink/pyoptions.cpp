// pyoptions.cpp -- a Link's keyword options checked into link_options.
#include "pyoptions.h"

#include <climits>
#include <cmath>
#include <cstring>

bool pyoptions_int(PyObject *value, const char *name, int *out)
{
    PyObject *index = PyNumber_Index(value);
    if (index == NULL) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred())
        return false;
    if (overflow || n < INT_MIN || n > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "%s out of range: %R", name, value);
        return false;
    }
    *out = static_cast<int>(n);
    return true;
}

bool pyoptions_seconds(PyObject *value, const char *name, double *out)
{
    const double s = PyFloat_AsDouble(value);
    if (s == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) // an int beyond any float
            PyErr_Format(PyExc_ValueError, "%s out of range", name);
        else
            PyErr_Format(PyExc_TypeError, "%s must be a number of seconds, not %.100s", name,
                         Py_TYPE(value)->tp_name);
        return false;
    }
    if (std::isnan(s) || s < 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative or NaN: %R", name, value);
        return false;
    }
    *out = s;
    return true;
}

namespace {

// write_timeout: seconds (None: for ever) to the link's milliseconds.
bool write_timeout_option(PyObject *value, link_options *options)
{
    if (value == NULL)
        return true; // the link's default, 2 s
    if (value == Py_None) {
        options->write_timeout_ms = -1;
        return true;
    }
    double s = 0;
    if (!pyoptions_seconds(value, "write_timeout", &s))
        return false;
    if (s * 1e3 > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "write_timeout too long: %R", value);
        return false;
    }
    options->write_timeout_ms = static_cast<int>(std::ceil(s * 1e3));
    return true;
}

// queue_size and when_full ("wait" or "drop").
bool queue_options(PyObject *queue_size, const char *when_full, link_options *options)
{
    if (queue_size != NULL && !pyoptions_int(queue_size, "queue_size", &options->queue_size))
        return false;
    if (options->queue_size < 1 || options->queue_size > link_max_queue_size) {
        PyErr_Format(PyExc_ValueError, "queue_size must be 1 to %d, not %d", link_max_queue_size,
                     options->queue_size);
        return false;
    }
    if (std::strcmp(when_full, "wait") == 0) {
        options->when_full = link_when_full::wait;
    } else if (std::strcmp(when_full, "drop") == 0) {
        options->when_full = link_when_full::drop;
    } else {
        PyErr_Format(PyExc_ValueError, "when_full must be 'wait' or 'drop', not '%s'", when_full);
        return false;
    }
    return true;
}

// The keyword options, each checked; false with ValueError or TypeError set.
bool parse_options(PyObject *baudrate, PyObject *frame_interval, PyObject *max_message, link_options *options)
{
    double interval = options->frame_interval_us / 1e6;
    if ((baudrate && !pyoptions_int(baudrate, "baudrate", &options->baudrate)) ||
        (max_message && !pyoptions_int(max_message, "max_message", &options->max_message)) ||
        (frame_interval && !pyoptions_seconds(frame_interval, "frame_interval", &interval)))
        return false;
    if (!link_baudrate_supported(options->baudrate)) {
        PyErr_Format(PyExc_ValueError, "unsupported baud rate: %d", options->baudrate);
        return false;
    }
    if (interval * 1e6 > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "frame_interval too long: %R", frame_interval);
        return false;
    }
    options->frame_interval_us = static_cast<int>(std::lround(interval * 1e6));
    if (options->max_message < 0 || options->max_message > link_max_message_limit) {
        PyErr_Format(PyExc_ValueError, "max_message must be 0 to %d, not %d", link_max_message_limit,
                     options->max_message);
        return false;
    }
    if (link_options_check(options) != link_ok) {
        PyErr_SetString(PyExc_ValueError, "invalid link options");
        return false;
    }
    return true;
}

// connect_timeout: seconds, for a line on another host.
bool parse_connect_timeout(PyObject *value, link_options *options)
{
    double seconds = options->connect_timeout_ms / 1e3;
    if (value && !pyoptions_seconds(value, "connect_timeout", &seconds))
        return false;
    if (seconds * 1e3 > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "connect_timeout too long: %R", value);
        return false;
    }
    options->connect_timeout_ms = static_cast<int>(std::lround(seconds * 1e3));
    return true;
}

} // namespace

bool pyoptions_link(PyObject *baudrate, PyObject *frame_interval, PyObject *max_message,
                    PyObject *write_timeout, PyObject *connect_timeout, PyObject *queue_size,
                    const char *when_full, link_options *options)
{
    return parse_options(baudrate, frame_interval, max_message, options) &&
           write_timeout_option(write_timeout, options) && parse_connect_timeout(connect_timeout, options) &&
           queue_options(queue_size, when_full, options);
}

bool pyoptions_url(PyObject *device, const char *text, bool baudrate_given, transport_url *where)
{
    switch (transport_parse_url(text, where)) {
    case transport_ok:
        break;
    case transport_unknown_scheme:
        PyErr_Format(PyExc_ValueError, "%R: unknown scheme (a device path, socket://HOST:PORT or rfc2217://HOST:PORT)",
                     device);
        return false;
    default:
        PyErr_Format(PyExc_ValueError, "%R: malformed URL (socket://HOST:PORT or rfc2217://HOST:PORT)", device);
        return false;
    }
    if (where->kind == transport_kind::socket && baudrate_given) {
        PyErr_Format(PyExc_ValueError,
                     "%R: baudrate doesn't apply to socket://, where the server sets the line; "
                     "use rfc2217:// to set it",
                     device);
        return false;
    }
    return true;
}
