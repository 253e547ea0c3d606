// pylink_object.h -- the record of a framelink.Link object, shared by the
// type (pylink.cpp) and its line settings (pyline.cpp).
//
// Invariants: link is NULL only while the constructor runs or after it
// failed; baudrate is 0 exactly for a socket:// line, whose settings are
// the server's.  Every field is read and written with the interpreter lock
// held.
#ifndef FRAMELINK_PYLINK_OBJECT_H
#define FRAMELINK_PYLINK_OBJECT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/types.h>

#include "link.h"

struct pytrace;

struct LinkObject {
    PyObject_HEAD
    framelink_link *link; // NULL only while the constructor runs or after it failed
    PyObject *device;     // str
    int baudrate;
    int max_message;
    bool console;         // opened with console=True
    bool closed;
    bool break_condition; // as break_condition was last set
    pid_t owner;          // the process that opened the link
    PyObject *weakrefs;
    pytrace *trace;       // trace=Logger or callable: its channel (pytrace.h); NULL otherwise
};

#endif // FRAMELINK_PYLINK_OBJECT_H
