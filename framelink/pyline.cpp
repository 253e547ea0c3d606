// pyline.cpp -- a Link's line settings at the Python boundary (pyline.h).
#include "pyline.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "link_option_table.h"
#include "pyerrors.h"
#include "pylink_object.h"
#include "pyoptions.h"

namespace {

// ---- values from Python -----------------------------------------------------

// An int in the table's range for id; ValueError with complaint (a
// format taking the value's repr) for one beyond it.
bool table_int(PyObject *value, link_option id, const char *complaint, int *out)
{
    // Converts into a local first, so *out is written only once the value has passed both checks.
    int n = 0;
    if (!pyoptions_int(value, link_option_info(id).name, &n))
        return false;
    if (!link_option_accepts(id, n)) {
        // complaint is itself the format string and value its one argument, so a caller's text
        // must hold exactly one %R.
        PyErr_Format(PyExc_ValueError, complaint, value);
        return false;
    }
    *out = n;
    return true;
}

// Shared by pyline_options() and the bytesize setter, so both refuse the same values in the same
// words.
bool bytesize_value(PyObject *value, int *out)
{
    return table_int(value, link_option::bytesize, "bytesize must be 5, 6, 7 or 8, not %R", out);
}

// A value that isn't a str is a TypeError, a str that names no parity a ValueError. On success
// *out holds the single letter, which link_options stores as a plain char.
bool parity_value(PyObject *value, char *out)
{
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "parity must be a str, not %.100s", Py_TYPE(value)->tp_name);
        return false;
    }
    // The buffer belongs to the str and must not be freed. NULL comes with its exception already
    // set, for instance for a lone surrogate that has no UTF-8 form.
    const char *text = PyUnicode_AsUTF8(value);
    if (text == NULL)
        return false;
    // strlen counts UTF-8 bytes. "" (0) and "NE" (2) fail on length before the letter is looked
    // up, and so does a single accented letter, which takes two bytes.
    if (std::strlen(text) != 1 || link_parity_index(text[0]) < 0) {
        PyErr_Format(PyExc_ValueError, "parity must be 'N', 'E', 'O', 'M' or 'S', not %R", value);
        return false;
    }
    *out = text[0];
    return true;
}

bool stopbits_value(PyObject *value, int *out)
{
    // Takes a float, an int or an object with __float__, so 1, 1.0 and 2 pass alike. A str such as
    // "1" fails the conversion and becomes the TypeError below.
    const double s = PyFloat_AsDouble(value);
    // -1.0 is both the failure mark and a possible value; only a pending exception tells them
    // apart. A real -1 goes on to the ValueError at the end.
    if (s == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "stopbits must be a number, not %.100s", Py_TYPE(value)->tp_name);
        return false;
    }
    // Exact comparison works because 1, 1.5 and 2 have exact binary forms. 1.4 is refused rather
    // than rounded, and a NaN equals none of them and is refused too.
    if (s == 1.0 || s == 2.0 || s == 1.5) {
        *out = s == 1.0 ? ZU_SERIAL_STOPBITS_1 : s == 2.0 ? ZU_SERIAL_STOPBITS_2 : ZU_SERIAL_STOPBITS_1_5;
        return true;
    }
    PyErr_Format(PyExc_ValueError, "stopbits must be 1, 1.5 or 2, not %R", value);
    return false;
}

// None (leave the line as the driver sets it), or a truth value.
bool modem_value(PyObject *value, int *out)
{
    // Three states share one int: -1 leaves the line alone, 0 is down and 1 is up.
    // get_modem_line() turns a negative state back into None.
    if (value == Py_None) {
        *out = -1;
        return true;
    }
    // -1 means the object's own truth test raised, and that exception is passed on.
    const int on = PyObject_IsTrue(value);
    if (on < 0)
        return false;
    *out = on;
    return true;
}

// 1.5 stop bits go with 5 data bits only, as a UART sends them.
bool format_fits(const link_options &o)
{
    // Looks at two fields together, so it needs the complete options. The setters change one field
    // at a time: going from 8 data bits and 1 stop bit to 5 and 1.5 means setting bytesize first,
    // as 1.5 is refused while bytesize is still 8.
    if (o.stopbits != ZU_SERIAL_STOPBITS_1_5 || o.bytesize == 5)
        return true;
    PyErr_Format(PyExc_ValueError, "stopbits 1.5 needs bytesize 5, not %d", o.bytesize);
    return false;
}

// ---- values to Python -------------------------------------------------------

PyObject *stopbits_object(int stopbits)
{
    // Only 1.5 needs a float; the other two come back as the ints 1 and 2.
    if (stopbits == ZU_SERIAL_STOPBITS_1_5)
        return PyFloat_FromDouble(1.5);
    return PyLong_FromLong(stopbits == ZU_SERIAL_STOPBITS_2 ? 2 : 1);
}

// ---- the link ---------------------------------------------------------------

LinkObject *link_of(PyObject *obj)
{
    return reinterpret_cast<LinkObject *>(obj);
}

// ValueError for a closed link or a socket:// line (whose settings are
// the server's); true to go on.
bool settable(LinkObject *self, const char *name)
{
    if (self->closed) {
        pyerrors_closed();
        return false;
    }
    if (self->baudrate == 0) {
        PyErr_Format(PyExc_ValueError,
                     "%R: %s doesn't apply to socket://, where the server sets the line; use rfc2217:// to set it",
                     self->device, name);
        return false;
    }
    return true;
}

// The exception for a setting that failed with status and err, asked is
// what was asked for.
PyObject *setting_failed(LinkObject *self, int status, int err, const link_options &asked)
{
    // Every branch leaves an exception set and returns NULL. Getters and methods return that NULL
    // directly, while the int setters drop it and return -1.
    switch (status) {
    // Possible even after settable() has passed: the interpreter lock is released during the call,
    // and another thread may close the link then.
    case link_closed:
        return pyerrors_closed();
    case link_forked:
        return pylink_forked_error();
    case link_lost:
        return pyerrors_lost(self->link, self->device);
    case link_bad_argument:
        PyErr_Format(PyExc_ValueError, "%R: the line can't take that setting over this connection", self->device);
        return NULL;
    case link_rate_refused:
    case link_format_refused: {
        const std::string why = link_line_refusal_text(static_cast<link_status>(status), err, asked);
        // Calling the type with errno, text and device fills in errno, strerror and filename.
        // EINVAL selects no subclass of OSError, so the instance has the very type given to
        // PyErr_SetObject below.
        PyObject *exc = PyObject_CallFunction(PyExc_OSError, "isO", EINVAL, why.c_str(), self->device);
        if (exc != NULL) {
            PyErr_SetObject(PyExc_OSError, exc);
            // PyErr_SetObject takes its own reference, so this one is dropped. If building the
            // exception failed, the error from that attempt is already set and stands.
            Py_DECREF(exc);
        }
        return NULL;
    }
    case link_no_answer:
        PyErr_Format(PyExc_TimeoutError, "%R: the server did not answer the line setting", self->device);
        return NULL;
    default:
        // ENOTTY gets words of its own, since the system's text for it says nothing about modem
        // lines.
        if (err == ENOTTY) {
            PyObject *exc = PyObject_CallFunction(PyExc_OSError, "isO", ENOTTY,
                                                  "the device has no modem lines (a pseudo-terminal?)", self->device);
            if (exc != NULL) {
                PyErr_SetObject(PyExc_OSError, exc);
                Py_DECREF(exc);
            }
            return NULL;
        }
        // A failure without an errno is reported as EIO, so that the exception never carries errno
        // 0.
        return pyerrors_errno(PyExc_OSError, err ? err : EIO, self->device);
    }
}

// Sets the line to next (its format fields), lock released; 0 or -1 with
// the exception set.
int apply_line(LinkObject *self, const link_options &next)
{
    // Checked before the lock is released and before the line is touched, so a combination that
    // doesn't fit leaves the line as it was.
    if (!format_fits(next))
        return -1;
    int err = 0, status;
    // No Python object may be touched until the lock is back. The call gets only the link pointer
    // and C data: next, which the caller keeps in place, and the local err.
    Py_BEGIN_ALLOW_THREADS
    status = link_set_line(self->link, &next, &err);
    Py_END_ALLOW_THREADS
    if (status != link_ok) {
        setting_failed(self, status, err, next);
        return -1;
    }
    // Copied only after success, since settable() and line_known() judge the line by this field.
    self->baudrate = next.baudrate;
    return 0;
}

// The setter of one line setting: value converted by take into the options.
template <class Take>
int set_line_setting(PyObject *obj, PyObject *value, const char *name, Take take)
{
    LinkObject *self = link_of(obj);
    // Python calls the same slot for del, with value NULL, so this must come before take() sees
    // the value.
    if (value == NULL) {
        PyErr_Format(PyExc_AttributeError, "can't delete %s", name);
        return -1;
    }
    // Comes before the conversion: on a closed link even a bad value gets the closed link's error.
    if (!settable(self, name))
        return -1;
    // Starts from the link's present options and changes one field, so the others go back as they
    // were: setting parity to 'E' at 9600 baud sends 9600 again with the new parity.
    link_options next = link_get_options(self->link);
    // take must set an exception whenever it returns false. Whatever it wrote by then is only in
    // this local copy.
    if (!take(value, &next))
        return -1;
    return apply_line(self, next);
}

// A getter's options, or NULL for a socket:// line (None).
bool line_known(LinkObject *self)
{
    // Sets no exception, unlike settable(): a getter answers None where the setter raises
    // ValueError.
    return self->baudrate != 0;
}

// The getter of a line setting: make builds it from the link's options;
// None for a socket:// line.
template <PyObject *(*make)(const link_options &)>
PyObject *line_getter(PyObject *obj, void *)
{
    // make is a template argument, so each property gets a plain function that fits the getter
    // slot and leaves the closure unused.
    LinkObject *self = link_of(obj);
    if (!line_known(self))
        Py_RETURN_NONE;
    return make(link_get_options(self->link));
}

PyObject *baudrate_object(const link_options &o)
{
    return PyLong_FromLong(o.baudrate);
}

PyObject *bytesize_object(const link_options &o)
{
    return PyLong_FromLong(o.bytesize);
}

PyObject *parity_object(const link_options &o)
{
    // parity is a lone char with no terminating NUL, so the length 1 is passed explicitly.
    return PyUnicode_FromStringAndSize(&o.parity, 1);
}

PyObject *stopbits_of(const link_options &o)
{
    return stopbits_object(o.stopbits);
}

int set_baudrate(PyObject *obj, PyObject *value, void *)
{
    return set_line_setting(obj, value, "baudrate", [](PyObject *v, link_options *o) {
        return table_int(v, link_option::baudrate, "unsupported baud rate: %R", &o->baudrate);
    });
}

int set_bytesize(PyObject *obj, PyObject *value, void *)
{
    return set_line_setting(obj, value, "bytesize",
                            [](PyObject *v, link_options *o) { return bytesize_value(v, &o->bytesize); });
}

int set_parity(PyObject *obj, PyObject *value, void *)
{
    return set_line_setting(obj, value, "parity",
                            [](PyObject *v, link_options *o) { return parity_value(v, &o->parity); });
}

int set_stopbits(PyObject *obj, PyObject *value, void *)
{
    return set_line_setting(obj, value, "stopbits",
                            [](PyObject *v, link_options *o) { return stopbits_value(v, &o->stopbits); });
}

// rtscts and xonxoff: closure names the field.
PyObject *get_flow(PyObject *obj, void *closure)
{
    LinkObject *self = link_of(obj);
    if (!line_known(self))
        Py_RETURN_NONE;
    const link_options o = link_get_options(self->link);
    // The closure is only tested for NULL: rtscts has NULL in pyline_getset and xonxoff has
    // closure_of(1).
    return PyBool_FromLong(closure != NULL ? o.xonxoff : o.rtscts);
}

int set_flow(PyObject *obj, PyObject *value, void *closure)
{
    const bool xonxoff = closure != NULL;
    // The name and the field are both picked by xonxoff, which the lambda captures by value.
    return set_line_setting(obj, value, xonxoff ? "xonxoff" : "rtscts", [xonxoff](PyObject *v, link_options *o) {
        const int on = PyObject_IsTrue(v);
        if (on < 0)
            return false;
        (xonxoff ? o->xonxoff : o->rtscts) = on != 0;
        return true;
    });
}

// dtr and rts: closure is ZU_SERIAL_DTR or ZU_SERIAL_RTS.
int line_of(void *closure)
{
    // The pointer holds a number, not an address, and must not be dereferenced. closure_of() is
    // the inverse.
    return static_cast<int>(reinterpret_cast<intptr_t>(closure));
}

PyObject *get_modem_line(PyObject *obj, void *closure)
{
    LinkObject *self = link_of(obj);
    const link_options o = link_get_options(self->link);
    const int state = line_of(closure) == ZU_SERIAL_DTR ? o.dtr : o.rts;
    if (state < 0)
        Py_RETURN_NONE;
    return PyBool_FromLong(state);
}

int set_modem_line(PyObject *obj, PyObject *value, void *closure)
{
    LinkObject *self = link_of(obj);
    const int line = line_of(closure);
    const char *name = line == ZU_SERIAL_DTR ? "dtr" : "rts";
    if (value == NULL) {
        PyErr_Format(PyExc_AttributeError, "can't delete %s", name);
        return -1;
    }
    if (!settable(self, name))
        return -1;
    // A plain truth value: None counts as false here and lowers the line, whereas modem_value()
    // reads None as leaving it alone.
    const int on = PyObject_IsTrue(value);
    if (on < 0)
        return -1;
    int err = 0, status;
    Py_BEGIN_ALLOW_THREADS
    status = link_set_modem_line(self->link, line, on != 0, &err);
    Py_END_ALLOW_THREADS
    if (status != link_ok) {
        // Runs with the lock held again, as it raises. The options are passed for the refusal
        // text, which is worded from what was asked.
        setting_failed(self, status, err, link_get_options(self->link));
        return -1;
    }
    return 0;
}

// cts, dsr, ri and cd: closure is the ZU_SERIAL_* bit.
PyObject *get_modem_status(PyObject *obj, void *closure)
{
    LinkObject *self = link_of(obj);
    if (!settable(self, "the modem state"))
        return NULL;
    int lines = 0, err = 0, status;
    // Each read of cts, dsr, ri or cd makes its own call, so two properties read in a row may show
    // two different moments.
    Py_BEGIN_ALLOW_THREADS
    status = link_get_modem_lines(self->link, &lines, &err);
    Py_END_ALLOW_THREADS
    if (status != link_ok)
        return setting_failed(self, status, err, link_get_options(self->link));
    // The call fills in all the lines as bits of one int. The comparison turns the chosen bit,
    // whatever its position, into 0 or 1.
    return PyBool_FromLong((lines & line_of(closure)) != 0);
}

PyObject *get_break_condition(PyObject *obj, void *)
{
    // The flag kept in the LinkObject, not a question to the device. send_break() doesn't change
    // it.
    return PyBool_FromLong(link_of(obj)->break_condition);
}

int set_break_condition(PyObject *obj, PyObject *value, void *)
{
    LinkObject *self = link_of(obj);
    if (value == NULL) {
        PyErr_SetString(PyExc_AttributeError, "can't delete break_condition");
        return -1;
    }
    if (!settable(self, "break_condition"))
        return -1;
    const int on = PyObject_IsTrue(value);
    if (on < 0)
        return -1;
    int err = 0, status;
    Py_BEGIN_ALLOW_THREADS
    status = link_set_break(self->link, on != 0, &err);
    Py_END_ALLOW_THREADS
    if (status != link_ok) {
        setting_failed(self, status, err, link_get_options(self->link));
        return -1;
    }
    // Recorded only once the link has accepted the change, so after a failure the getter still
    // gives the former state.
    self->break_condition = on != 0;
    return 0;
}

PyObject *Link_send_break(PyObject *obj, PyObject *args, PyObject *kwargs)
{
    LinkObject *self = link_of(obj);
    static const char *keywords[] = {"duration", NULL};
    PyObject *duration_arg = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:send_break", const_cast<char **>(keywords), &duration_arg))
        return NULL;
    // Used when no argument is given; it becomes 250 ms below.
    double duration = 0.25;
    if (duration_arg != NULL && !pyoptions_seconds(duration_arg, "duration", &duration))
        return NULL;
    // Bounds the value before the conversion to int: 60 seconds is 60000 ms. duration_arg can't be
    // NULL in the message, because the default lies under the limit.
    if (duration > 60) {
        PyErr_Format(PyExc_ValueError, "duration must be at most 60 seconds, not %R", duration_arg);
        return NULL;
    }
    // Here the argument is checked before the link, the other way round from the setters: a bad
    // duration is reported even on a closed link.
    if (!settable(self, "send_break"))
        return NULL;
    int err = 0, status;
    // Lets other Python threads run during the break. The duration is rounded to the nearest
    // millisecond, so 0.0016 gives 2 and 0.0004 gives 0.
    Py_BEGIN_ALLOW_THREADS
    status = link_send_break(self->link, static_cast<int>(std::lround(duration * 1000)), &err);
    Py_END_ALLOW_THREADS
    if (status != link_ok)
        return setting_failed(self, status, err, link_get_options(self->link));
    Py_RETURN_NONE;
}

void *closure_of(int value)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(value));
}

} // namespace

bool pyline_options(PyObject *bytesize, PyObject *parity, PyObject *stopbits, PyObject *dtr, PyObject *rts,
                    link_options *options)
{
    // NULL means the argument wasn't given and keeps what options already holds. The chain stops
    // at the first failure, so one exception is set, but fields converted earlier are already
    // written: on false the options must not be used. format_fits() comes last because it needs
    // both bytesize and stopbits.
    return (bytesize == NULL || bytesize_value(bytesize, &options->bytesize)) &&
           (parity == NULL || parity_value(parity, &options->parity)) &&
           (stopbits == NULL || stopbits_value(stopbits, &options->stopbits)) &&
           (dtr == NULL || modem_value(dtr, &options->dtr)) && (rts == NULL || modem_value(rts, &options->rts)) &&
           format_fits(*options);
}

PyObject *pyline_open_refused(int status, int err, PyObject *device, bool device_line, const link_options &asked)
{
    // NULL is returned whether or not an exception was raised, so a caller has to ask
    // PyErr_Occurred() which it was.
    const bool refused = status == link_rate_refused || status == link_format_refused;
    const link_options plain{};
    // The baud rate is left out of the comparison on purpose of scope: a refusal over the network
    // with only a rate asked for counts as plain, raises nothing here and is left to the caller;
    // pyerrors_open_failed() has words for it. With another parity, say, the refusal is raised
    // here.
    const bool plain_format = asked.bytesize == plain.bytesize && asked.parity == plain.parity &&
                              asked.stopbits == plain.stopbits && !asked.rtscts && !asked.xonxoff &&
                              asked.dtr < 0 && asked.rts < 0;
    if (!refused || (!device_line && plain_format))
        return NULL;
    const std::string why = link_line_refusal_text(static_cast<link_status>(status), err, asked);
    PyObject *exc = PyObject_CallFunction(device_line ? PyExc_OSError : PyExc_ConnectionError, "isO", EINVAL,
                                          why.c_str(), device);
    if (exc != NULL) {
        // Raised under the instance's own type, as calling OSError can return a subclass chosen by
        // the errno.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
    return NULL;
}

// One getter or setter serves several properties, told apart by the last column. The entries with
// a NULL setter are read-only, so assigning to them raises AttributeError. The all-NULL entry ends
// the table and must stay last.
PyGetSetDef pyline_getset[] = {
    {"baudrate", line_getter<baudrate_object>, set_baudrate,
     "The line's speed in bits per second (None for socket://); setting it changes the line at once.", NULL},
    {"bytesize", line_getter<bytesize_object>, set_bytesize, "Data bits a character: 5, 6, 7 or 8 (None for socket://).", NULL},
    {"parity", line_getter<parity_object>, set_parity, "'N', 'E', 'O', 'M' or 'S' (None for socket://).", NULL},
    {"stopbits", line_getter<stopbits_of>, set_stopbits, "1, 1.5 or 2 (None for socket://).", NULL},
    {"rtscts", get_flow, set_flow, "Hardware (RTS/CTS) flow control (None for socket://).", NULL},
    {"xonxoff", get_flow, set_flow, "Software (XON/XOFF) flow control (None for socket://).", closure_of(1)},
    {"dtr", get_modem_line, set_modem_line, "DTR as last set (None: as the driver left it).",
     closure_of(ZU_SERIAL_DTR)},
    {"rts", get_modem_line, set_modem_line, "RTS as last set (None: as the driver left it).",
     closure_of(ZU_SERIAL_RTS)},
    {"cts", get_modem_status, NULL, "True while the peer holds CTS up.", closure_of(ZU_SERIAL_CTS)},
    {"dsr", get_modem_status, NULL, "True while the peer holds DSR up.", closure_of(ZU_SERIAL_DSR)},
    {"ri", get_modem_status, NULL, "True while the line rings (RI).", closure_of(ZU_SERIAL_RI)},
    {"cd", get_modem_status, NULL, "True while the carrier is detected (CD).", closure_of(ZU_SERIAL_CD)},
    {"break_condition", get_break_condition, set_break_condition,
     "True holds the line in a break (output at space) until set False.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

// Link_send_break takes three arguments where PyCFunction has two. METH_KEYWORDS makes Python call
// it with all three, so flag and signature must change together; the step through void (*)() keeps
// the compiler from warning about the cast.
PyMethodDef pyline_methods[] = {
    {"send_break", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Link_send_break)),
     METH_VARARGS | METH_KEYWORDS,
     "send_break($self, /, duration=0.25)\n--\n\n"
     "Hold the line in a break for duration seconds (at most 60), then end it."},
    {NULL, NULL, 0, NULL},
};
