// pyoptions.cpp -- a Link's keyword options checked into link_options.
#include "pyoptions.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

// Turns Python keyword values into fields of a link_options record, and tells from the device text
// which kind of line is meant. Two plain converters take a Python number to an int or a double;
// the keyword helpers call them, then use an option's table row for its range, scale, choices and
// setter. pyoptions_link runs those helpers in turn and ends with link_options_check over the
// whole record. pyoptions_url fills the transport_url that pyoptions_line_fits later compares with
// the record, so both must be filled before that last step.
bool pyoptions_int(PyObject *value, const char *name, int *out)
{
    // PyNumber_Index takes ints and objects with __index__ but refuses floats, so 9600.0 ends in
    // TypeError instead of being cut to 9600. It returns a new reference, released once the number
    // is read.
    PyObject *index = PyNumber_Index(value);
    if (index == NULL) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // -1 is both a real value and the error mark, so the pending exception decides. An int too big
    // for long long also gives -1, but sets overflow and no exception, and falls to the range test
    // below.
    if (n == -1 && PyErr_Occurred())
        return false;
    // 2147483648 fits long long without overflow but is one past a 32-bit INT_MAX, so both tests
    // are needed before the cast.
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
    // A caller's own -1.0 comes back without an exception and goes on to the negative test, which
    // makes it a ValueError instead of a TypeError.
    if (s == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) // an int beyond any float
            PyErr_Format(PyExc_ValueError, "%s out of range", name);
        else
            PyErr_Format(PyExc_TypeError, "%s must be a number of seconds, not %.100s", name,
                         Py_TYPE(value)->tp_name);
        return false;
    }
    // NaN compares false with everything, so s < 0 alone would let it through.
    if (std::isnan(s) || s < 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative or NaN: %R", name, value);
        return false;
    }
    *out = s;
    return true;
}

namespace {

// An integer keyword (NULL: not given, the field keeps its value), in the
// table's range.
bool integer_keyword(link_option id, PyObject *value, link_options *options)
{
    const link_option_row &row = link_option_info(id);
    // Starting from the current field means that a keyword not given still has its present value
    // range checked and stored back.
    int n = static_cast<int>(row.get(*options));
    if (value != NULL && !pyoptions_int(value, row.name, &n))
        return false;
    if (link_option_accepts(id, n)) {
        row.set(*options, n);
        return true;
    }
    if (row.kind == link_option_kind::rate)
        PyErr_Format(PyExc_ValueError, "unsupported baud rate: %d", n);
    else
        PyErr_Format(PyExc_ValueError, "%s must be %lld to %lld, not %d", row.name, row.min, row.max, n);
    return false;
}

// A keyword in seconds (NULL: not given; None: for ever, where the field
// can say so) to the field's units, in the table's range.
bool seconds_keyword(link_option id, PyObject *value, link_options *options)
{
    const link_option_row &row = link_option_info(id);
    if (value == NULL)
        return true;
    // A negative minimum in the row marks an option that can wait for ever, stored as -1. For
    // other options None goes on to the number conversion and fails there with TypeError.
    if (value == Py_None && row.min < 0) {
        row.set(*options, -1);
        return true;
    }
    double s = 0;
    if (!pyoptions_seconds(value, row.name, &s))
        return false;
    const double units = s * static_cast<double>(row.scale);
    // Compared as doubles before any rounding: a huge product or infinity is refused here, because
    // converting it to long long would have no defined result.
    if (units > static_cast<double>(row.max)) {
        PyErr_Format(PyExc_ValueError, "%s too long: %R", row.name, value);
        return false;
    }
    // The row picks the rounding. With a scale of 1000, 0.0012 s is 1.2 units: rounding up stores
    // 2, rounding to nearest stores 1. As units is at most the whole number row.max, rounding up
    // can't pass it.
    row.set(*options, row.round_up ? static_cast<long long>(std::ceil(units)) : std::llround(units));
    return true;
}

// A keyword that names one of the table's choices.
bool choice_keyword(link_option id, const char *name, link_options *options)
{
    const link_option_row &row = link_option_info(id);
    // The stored value is the index into row.choices, so min and max bound the names that may be
    // read.
    for (long long i = row.min; i <= row.max; ++i) {
        if (std::strcmp(name, row.choices[i]) == 0) {
            row.set(*options, i);
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "when_full must be 'wait' or 'drop', not '%s'", name);
    return false;
}

} // namespace

bool pyoptions_integer(link_option id, PyObject *value, link_options *options)
{
    return integer_keyword(id, value, options);
}

// Indexes choices directly with the stored value, so id must be an option with choices and its
// field must already hold a value within the row's range.
const char *pyoptions_choice_name(const link_options &options, link_option id)
{
    const link_option_row &row = link_option_info(id);
    return row.choices[row.get(options)];
}

bool pyoptions_link(PyObject *baudrate, PyObject *frame_interval, PyObject *max_message,
                    PyObject *write_timeout, PyObject *connect_timeout, PyObject *queue_size,
                    const char *when_full, link_options *options)
{
    // The chain stops at the first keyword that fails, so the exception set is that keyword's;
    // fields before it are already written. when_full is compared as a C string and can't be NULL,
    // unlike the object arguments.
    if (!integer_keyword(link_option::baudrate, baudrate, options) ||
        !seconds_keyword(link_option::frame_interval, frame_interval, options) ||
        !integer_keyword(link_option::max_message, max_message, options) ||
        !seconds_keyword(link_option::write_timeout, write_timeout, options) ||
        !seconds_keyword(link_option::connect_timeout, connect_timeout, options) ||
        !integer_keyword(link_option::queue_size, queue_size, options) ||
        !choice_keyword(link_option::when_full, when_full, options))
        return false;
    if (link_options_check(options) != link_ok) {
        PyErr_SetString(PyExc_ValueError, "invalid link options");
        return false;
    }
    return true;
}

bool pyoptions_line_fits(PyObject *device, const transport_url &where, const link_options &o)
{
    // A default-built record is the yardstick: a setting equal to its default can't be told from
    // one not given, and passes. For dtr and rts a negative value means not set, so 0 counts as a
    // request too. The first difference is the one named: with parity and rts both changed, the
    // message says parity.
    const link_options plain{};
    const char *fixed = o.bytesize != plain.bytesize ? "bytesize"
                        : o.parity != plain.parity   ? "parity"
                        : o.stopbits != plain.stopbits ? "stopbits"
                        : o.rtscts                     ? "rtscts"
                        : o.xonxoff                    ? "xonxoff"
                        : o.dtr >= 0                   ? "dtr"
                        : o.rts >= 0                   ? "rts"
                                                       : nullptr;
    if (where.kind == transport_kind::socket && fixed != nullptr) {
        PyErr_Format(PyExc_ValueError,
                     "%R: %s doesn't apply to socket://, where the server sets the line; use rfc2217:// to set it",
                     device, fixed);
        return false;
    }
    if (where.kind == transport_kind::rfc2217 && o.rtscts && o.xonxoff) {
        PyErr_Format(PyExc_ValueError, "%R: rtscts and xonxoff can't both be on over rfc2217://, which has one flow control",
                     device);
        return false;
    }
    return true;
}

bool pyoptions_url(PyObject *device, const char *text, bool baudrate_given, transport_url *where)
{
    // text is what gets parsed, while device is the caller's object, used for its repr in the
    // messages.
    switch (transport_parse_url(text, where)) {
    case transport_ok:
        break;
    case transport_unknown_scheme:
        PyErr_Format(PyExc_ValueError, "%R: unknown scheme (a device path, socket://HOST:PORT or rfc2217://HOST:PORT)",
                     device);
        return false;
    case transport_near_url: {
        const std::string scheme(transport_near_scheme(text));
        PyErr_Format(PyExc_ValueError, "%R: not a device path but a mistyped %s:// URL (%s://HOST:PORT)", device,
                     scheme.c_str(), scheme.c_str());
        return false;
    }
    default:
        PyErr_Format(PyExc_ValueError, "%R: malformed URL (socket://HOST:PORT or rfc2217://HOST:PORT)", device);
        return false;
    }
    // The record can't show whether a baud rate was asked for or is the default, so the caller
    // passes that in baudrate_given.
    if (where->kind == transport_kind::socket && baudrate_given) {
        PyErr_Format(PyExc_ValueError,
                     "%R: baudrate doesn't apply to socket://, where the server sets the line; "
                     "use rfc2217:// to set it",
                     device);
        return false;
    }
    return true;
}
