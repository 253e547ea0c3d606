// pyline.h -- a Link's line at the Python boundary: the keyword options of
// the character format, flow control and modem lines, and the properties
// and methods that change them on an open link (baudrate, bytesize,
// parity, stopbits, rtscts, xonxoff, dtr, rts, cts, dsr, ri, cd,
// break_condition, send_break), with pyserial's names and values.
//
// Every function is called with the interpreter lock held; a call that
// reaches the line releases it meanwhile (a setting over rfc2217:// waits
// for the server's answer).  Failures: ValueError for a value out of range
// or a closed link (nothing changed); OSError naming the value when the
// line refuses it (the link keeps its settings); OSError ENOTTY for a
// device without modem lines; the link's own errors otherwise.  No state of
// its own, so fork has no rules here beyond the link's (link_forked).
#ifndef FRAMELINK_PYLINE_H
#define FRAMELINK_PYLINE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "link.h"

// The keywords of Link() for the line (NULL: not given, the record's value
// stays), checked into *options; rtscts and xonxoff come as flags.  False
// with ValueError or TypeError set.
bool pyline_options(PyObject *bytesize, PyObject *parity, PyObject *stopbits, PyObject *dtr, PyObject *rts,
                    link_options *options);

// The exception for a link_open that failed with a setting the line
// refused (link_rate_refused, link_format_refused) on a device, or with a
// format other than 8N1 without flow control; NULL when the open's own
// mapping (pyerrors_open_failed) is the one.
PyObject *pyline_open_refused(int status, int err, PyObject *device, bool device_line, const link_options &asked);

// The Link's getset entries and methods for the line, each table ending in
// a NULL entry.
extern PyGetSetDef pyline_getset[];
extern PyMethodDef pyline_methods[];

#endif // FRAMELINK_PYLINE_H
