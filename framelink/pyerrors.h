// pyerrors.h -- the exceptions a link's results become at the Python
// boundary: the closed link, errno values as OSError and its subclasses,
// the lost line, the forked child and a failed open.
//
// Invariant: each function sets exactly one exception and returns NULL;
// none of them reads the link's locks or waits.  Called with the
// interpreter lock held, which is never released here; safe in a forked
// child, where they only read what the record already holds.
#ifndef FRAMELINK_PYERRORS_H
#define FRAMELINK_PYERRORS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "link.h"
#include "transport.h"

// ValueError "I/O operation on closed link".
PyObject *pyerrors_closed();

// OSError(err, strerror(err), device), or the subclass that err picks when
// type is OSError (FileNotFoundError, PermissionError, ...).
PyObject *pyerrors_errno(PyObject *type, int err, PyObject *device);

// ConnectionError (or the subclass its errno picks) for a lost line; on a
// reconnecting link whose path has gone, ENOENT and words that say so.
PyObject *pyerrors_lost(const framelink_link *link, PyObject *device);

// OSError for a send's failed write: for ETIMEDOUT a TimeoutError that says
// the other end is not reading, as the shell command says it.
PyObject *pyerrors_send_failed(int err, PyObject *device);

// RuntimeError for a send made from a signal handler while this thread's
// send on the same link is under way.
PyObject *pyerrors_reentered();

// Raises OSError for a link used in a child of the process that opened it.
PyObject *pylink_forked_error();

// The exception for a send or receive on link that ended as e says (not
// link_ok, link_timeout or link_interrupted): OSError by its errno for a
// failed write, ConnectionError for a lost line, RuntimeError for a send
// within this thread's own send, the closed link's ValueError.
PyObject *pyerrors_of(const framelink_link *link, const link_error &e, PyObject *device);

// The exception for a link_open that failed with status and err on the
// line device of kind kind, asked for baudrate.
PyObject *pyerrors_open_failed(int status, int err, PyObject *device, transport_kind kind, int baudrate);

#endif // FRAMELINK_PYERRORS_H
