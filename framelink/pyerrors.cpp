// pyerrors.cpp -- a link's results turned into Python exceptions.
#include "pyerrors.h"
#include "transport.h"

#include <cerrno>
#include <cstring>

#include "link_error.h"

namespace {

// A connection that failed: ConnectionRefusedError and its siblings where
// the errno has one, otherwise ConnectionError itself (a timeout, an
// unreachable host), so that one except clause catches every way a
// connection fails.
PyObject *connection_error_type(int err)
{
    switch (err) {
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case EPIPE: return PyExc_BrokenPipeError;
    default: return PyExc_ConnectionError;
    }
}

} // namespace

PyObject *pyerrors_closed()
{
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed link");
    return NULL;
}

PyObject *pyerrors_reentered()
{
    PyErr_SetString(PyExc_RuntimeError,
                    "reentrant call to send(): this thread's send on the same link is under way (a signal handler?)");
    return NULL;
}

namespace {

// type(err, text, device), raised as the subclass the errno picks.
PyObject *raise_errno(PyObject *type, int err, const char *text, PyObject *device)
{
    PyObject *exc = PyObject_CallFunction(type, "isO", err, text, device);
    if (exc != NULL) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
    return NULL;
}

} // namespace

PyObject *pyerrors_errno(PyObject *type, int err, PyObject *device)
{
    return raise_errno(type, err, std::strerror(err), device);
}

PyObject *pyerrors_lost(const framelink_link *link, PyObject *device)
{
    // A reconnecting link whose path has vanished: say so, not the hang-up's EIO.
    if (link_get_state(link) == link_state::reconnecting && link_reopen_errno(link) == ENOENT)
        return raise_errno(PyExc_ConnectionError, ENOENT,
                           "line lost and the device is gone; reconnecting when it comes back", device);
    // ConnectionError(errno, the reason in words, device): strerror, with
    // what it means on a line where that adds something.
    const int err = link_lost_errno(link) != 0 ? link_lost_errno(link) : EIO;
    return raise_errno(PyExc_ConnectionError, err, transport_loss_text(err).c_str(), device);
}

PyObject *pyerrors_send_failed(int err, PyObject *device)
{
    if (err == ETIMEDOUT) // the line is up, but nothing takes the bytes: as the shell command says it
        return raise_errno(PyExc_OSError, ETIMEDOUT, link_error_text(link_error_of(link_failed, err)).c_str(),
                           device);
    return pyerrors_errno(PyExc_OSError, err ? err : EIO, device);
}

PyObject *pylink_forked_error()
{
    PyErr_SetString(PyExc_OSError,
                    "framelink link belongs to the process that opened it, not to this forked child");
    return NULL;
}

PyObject *pyerrors_of(const framelink_link *link, const link_error &e, PyObject *device)
{
    switch (e.status) {
    case link_failed:
        return pyerrors_send_failed(e.code, device);
    case link_lost:
        return pyerrors_lost(link, device);
    case link_forked:
        return pylink_forked_error();
    case link_reentered:
        return pyerrors_reentered();
    default: // link_closed, link_not_open
        return pyerrors_closed();
    }
}

PyObject *pyerrors_open_failed(int status, int err, PyObject *device, transport_kind kind, int baudrate)
{
    switch (status) {
    case link_bad_argument:
        PyErr_SetString(PyExc_ValueError, "invalid link options");
        break;
    case link_no_ring:
        PyErr_NoMemory();
        break;
    case link_no_descriptor:
        pyerrors_errno(PyExc_OSError, err ? err : EMFILE, device);
        break;
    case link_no_thread:
        PyErr_SetString(PyExc_RuntimeError, "can't start the link's receive thread");
        break;
    case link_forked:
        pylink_forked_error();
        break;
    case link_bad_url:
    case link_unresolved:
    case link_option_refused:
    case link_no_answer:
    case link_rate_refused:
    case link_format_refused:
        PyErr_Format(status == link_bad_url ? PyExc_ValueError : PyExc_ConnectionError, "%U: %s", device,
                     link_error_of(static_cast<link_status>(status), err, baudrate).detail.c_str());
        break;
    default: // link_no_port, link_busy, link_failed
        if (kind != transport_kind::device)
            pyerrors_errno(connection_error_type(err ? err : EIO), err ? err : EIO, device);
        else
            pyerrors_errno(PyExc_OSError, err ? err : (status == link_busy ? EBUSY : EIO), device);
        break;
    }
    return NULL;
}
