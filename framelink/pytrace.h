// pytrace.h -- Link(trace=...) for Python: False, True (standard output),
// a logging.Logger (each line a DEBUG record of it) or a callable taking
// one str per line.
//
// A Logger or a callable gets a trace channel of its own (trace.h): its
// thread takes the interpreter lock to call the handler, once per line,
// outside every link lock, and a handler that raises is reported as
// unraisable (sys.unraisablehook) and called again for the next line.  A
// slow handler never holds up reception: past the channel's backlog lines
// are left out and counted ("Trace backlog full, N lines dropped!").
//
// Interpreter lock: pytrace_option and pytrace_free are called with it
// held; pytrace_close releases it while the channel's thread is joined, so
// a handler running meanwhile finishes.  Fork: a child's copy of a channel
// has no thread; pytrace_close does nothing there and pytrace_free leaves
// the channel record (it may hold the parent's lock) but drops the handler.
#ifndef FRAMELINK_PYTRACE_H
#define FRAMELINK_PYTRACE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "link.h"

// Where a Link's trace lines go.
struct pytrace {
    PyObject *handler = nullptr; // the callable, or the logger's debug method; NULL: fd 1 or none
    bool logger = false;         // handler is Logger.debug: called as debug("%s", line)
    trace_channel *channel = nullptr;
};

bool pytrace_option(PyObject *value, link_options *options, pytrace **out);
/* Reads the trace keyword (NULL: not given, options->trace stays): a bool
   or another object by its truth; a logging.Logger or a callable sets
   options->trace and makes *out, with its channel started.  False with
   TypeError or MemoryError set. */

void pytrace_attach(pytrace *trace, framelink_link *link);
/* Points the link's trace lines at trace's channel (NULL trace: nothing). */

void pytrace_close(pytrace *trace);
/* Delivers what waits and joins the channel's thread, the interpreter lock
   released meanwhile.  Call after link_close.  NULL is ignored. */

void pytrace_free(pytrace *trace);
/* Closes and frees trace and drops its handler.  NULL is ignored.  From
   the handler itself (it dropped the last reference to its link) the
   channel ends by itself and trace is left to it, handler and all. */

#endif // FRAMELINK_PYTRACE_H
