// pyoptions.h -- a Link's keyword options, from Python objects to a
// link_options record, each checked against the option table
// (link_option_table.h), with the messages callers see.
//
// Invariant: a function here either fills what it was given to fill and
// returns true, or sets ValueError or TypeError and returns false; on
// false the record may be part filled and is not to be used.
// Called with the interpreter lock held, which is never released here;
// nothing here keeps state, so fork has no rules of its own.
#ifndef FRAMELINK_PYOPTIONS_H
#define FRAMELINK_PYOPTIONS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "link.h"
#include "link_option_table.h"
#include "transport.h"

// An integer option, range checked by the caller; ValueError for one beyond
// int, TypeError for what is not an integer.
bool pyoptions_int(PyObject *value, const char *name, int *out);

// A float number of seconds, finite and not negative.
bool pyoptions_seconds(PyObject *value, const char *name, double *out);

// The keyword options of Link(), each NULL when not given (the value in
// *options stays), checked against the option table into *options;
// when_full is "wait" or "drop".
bool pyoptions_link(PyObject *baudrate, PyObject *frame_interval, PyObject *max_message,
                    PyObject *write_timeout, PyObject *connect_timeout, PyObject *queue_size,
                    const char *when_full, link_options *options);

// One integer option of the table (value NULL: not given, the field keeps
// its value), range checked into *options.
bool pyoptions_integer(link_option id, PyObject *value, link_options *options);

// The name of the choice that *options holds for the option id.
const char *pyoptions_choice_name(const link_options &options, link_option id);

// A device path, or a URL whose form and options go together; false with
// ValueError set.  *where tells which.
bool pyoptions_url(PyObject *device, const char *text, bool baudrate_given, transport_url *where);

// The line settings of options for the line where: a socket:// line takes
// none but the defaults (the server sets it), rfc2217:// one flow control at
// most.  False with ValueError set.
bool pyoptions_line_fits(PyObject *device, const transport_url &where, const link_options &options);

#endif // FRAMELINK_PYOPTIONS_H
