// pycable.h -- framelink.cable(), framelink.Cable, framelink.Damage and
// framelink.CableStats: the cable of cable.h for Python.
//
// Interpreter lock: held by every function here, released while a cable is
// made and while its relay is stopped and joined.  The relay thread never
// takes it.  Fork: a Cable closed in a child closes its copies only.
#ifndef FRAMELINK_PYCABLE_H
#define FRAMELINK_PYCABLE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

int pycable_add(PyObject *module);
// Readies the types and adds cable() and them to module.  Returns 0, or -1
// with an exception set.

#endif // FRAMELINK_PYCABLE_H
