// pyconsole.h -- the console side of framelink.Link (pylink.cpp): the bytes
// of the line outside frames, kept by a Link(console=True).
//
// Called with the interpreter lock held; it is released while a call waits
// and taken back before it returns.  No lock of its own; in a forked child
// the link answers link_forked, which becomes OSError.
#ifndef FRAMELINK_PYCONSOLE_H
#define FRAMELINK_PYCONSOLE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "link.h"
#include "pylink.h"

PyObject *pyconsole_read(framelink_link *link, PyObject *device, double timeout, const bool *closed);
// read_console(timeout): every console byte kept, as bytes, waiting up to
// timeout seconds (negative: for as long as the link is open) for one.
// b"" when the timeout passes first or the link is closed meanwhile (*closed
// is the Link's flag, looked at after each wait); the lost line's OSError
// once every byte kept before the loss has been taken.  The caller has
// checked that the link is open and has a console.

#endif // FRAMELINK_PYCONSOLE_H
