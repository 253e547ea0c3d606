// pylink.h -- the Python side of a link, shared by the module functions
// (framelink.cpp) and the framelink.Link class (pylink.cpp); its options
// are checked in pyoptions.h and its results become exceptions in
// pyerrors.h.
//
// Every function here is called with the interpreter lock held and returns
// with it held; the ones that wait release it meanwhile.  Nothing here keeps
// a lock of its own, so a process forked while another thread is inside a
// call finds nothing held that it would wait for: the link answers
// link_forked and these functions turn that into OSError.
#ifndef FRAMELINK_PYLINK_H
#define FRAMELINK_PYLINK_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>

#include "link.h"
#include "pyerrors.h" // pylink_forked_error and the rest of the mapping

int pylink_send(framelink_link *link, std::span<const uint8_t> message, int *err);
// link_send with the interpreter lock released while the frames go out.  On
// the main thread a pending signal (Ctrl-C) is looked at between frames:
// when its handler raises, the send stops there and link_interrupted comes
// back with that exception set.  Other threads send in one piece.

int pylink_wait(double timeout, const bool *closed, void *ctx, int (*wait)(void *ctx, int slice_ms, bool on_signal));
// A wait of receive() and its kind: calls wait(ctx, slice_ms, on_signal)
// with the interpreter lock released, in slices up to timeout seconds
// (negative: for ever), until it answers something but link_timeout or
// link_interrupted.  On the main thread (on_signal) a signal ends a slice
// and its handlers run with the lock held.  Returns wait's answer;
// link_timeout once timeout has passed; link_closed once *closed (the
// Python object's flag) is set; link_interrupted, with the exception set,
// when a handler raised.

PyObject *pylink_message(uint8_t *data, int length);
// A new bytes object holding the length bytes of a message from
// link_receive (data NULL for an empty one), which it frees.  NULL with
// MemoryError set when the copy can't be made.

int pylink_add_types(PyObject *module);
// Readies framelink.Link and framelink.LinkStats and adds them to module.
// Returns 0, or -1 with an exception set.

struct LinkObject;
LinkObject *pylink_as_link(PyObject *obj);
// obj as a framelink.Link (pylink_object.h), or NULL when it is none.

int pygroup_add(PyObject *module);
// Adds framelink.wait() (pygroup.cpp) to module.  Returns 0, or -1 with an
// exception set.

int pyports_add(PyObject *module);
// Adds framelink.ports() and framelink.PortInfo (pyports.cpp) to module.
// Returns 0, or -1 with an exception set.

#endif // FRAMELINK_PYLINK_H
