// framelink.cpp -- the Python extension module framelink: init, send and
// receive over the process's one link.
//
// This file is the Python boundary only: it parses arguments, releases the
// interpreter lock while the link may block, turns the link's results into
// the module's fixed exceptions and builds bytes objects.  The receive
// thread, the queue and the paced sender are in link.cpp.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <new>

#include "link.h"

// The process's one link.  Its receive thread runs until the process ends,
// so the record is built in static storage and never destroyed: exit()
// would otherwise tear it down under the running thread (and destroying a
// joinable std::thread calls std::terminate).
alignas(framelink_link) static unsigned char link_storage[sizeof(framelink_link)];
static framelink_link *const serial_link = ::new (link_storage) framelink_link;

/* init(device) -> None

   Opens the serial device at the path device and starts the receive
   thread.  A second init while the port is open raises RuntimeError and
   leaves the first port and thread working. */
static PyObject *serial_init(PyObject *, PyObject *args)
{
    const char *device;
    if (!PyArg_ParseTuple(args, "s", &device))
        return NULL;

    link_options options; // the module's defaults: traced, 80 ms, 8192 bytes
    switch (link_open(serial_link, device, &options, nullptr)) {
    case link_ok:
        Py_RETURN_NONE;
    case link_no_port:
        PyErr_SetString(PyExc_IOError, "Failed to initialize serial port");
        return NULL;
    case link_no_ring:
        PyErr_SetString(PyExc_IOError, "Failed to initialize ring buffer");
        return NULL;
    case link_already_open:
        PyErr_SetString(PyExc_RuntimeError, "Serial port already initialized");
        return NULL;
    default: // link_no_thread
        PyErr_SetString(PyExc_RuntimeError, "Failed to start receive thread");
        return NULL;
    }
}

/* send(data) -> None

   Writes data (a str, sent as its UTF-8 bytes, or a read-only bytes-like
   object) as frames, one every 80 ms, and returns once the last frame and
   its pause are done.  Other Python threads run meanwhile; concurrent sends
   go out whole, one after another. */
static PyObject *serial_send(PyObject *, PyObject *args)
{
    const char *data;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "s#", &data, &length))
        return NULL;
    if (serial_link->state == link_state::closed) {
        PyErr_SetString(PyExc_IOError, "Serial port not initialized");
        return NULL;
    }

    // args holds the object that owns data while the lock is released.
    std::span<const uint8_t> message(reinterpret_cast<const uint8_t *>(data),
                                     static_cast<size_t>(length));
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = link_send(serial_link, message, nullptr, nullptr, nullptr);
    Py_END_ALLOW_THREADS

    if (result == link_not_open || result == link_closed) {
        PyErr_SetString(PyExc_IOError, "Serial port not initialized");
        return NULL;
    }
    if (result != link_ok) {
        PyErr_SetString(PyExc_IOError, "Failed to send data over serial port");
        return NULL;
    }
    Py_RETURN_NONE;
}

/* receive() -> bytes

   Returns the oldest message that the receive thread has completed.
   Never waits for one to arrive: raises IOError when none is queued.
   Arguments are not examined. */
static PyObject *serial_receive(PyObject *, PyObject *)
{
    uint8_t *data = NULL;
    int length = 0;
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = link_receive(serial_link, &data, &length, 0);
    Py_END_ALLOW_THREADS

    if (result != 0) {
        PyErr_SetString(PyExc_IOError, "No data available in the queue");
        return NULL;
    }
    // "y#" with a NULL pointer would give None, so an empty message, which
    // may come without a block, is built from "".
    PyObject *message = Py_BuildValue("y#", data ? reinterpret_cast<const char *>(data) : "",
                                      static_cast<Py_ssize_t>(length));
    std::free(data);
    return message;
}

static PyMethodDef SerialMethods[] = {
    {"init", serial_init, METH_VARARGS, "Initialize serial port"},
    {"send", serial_send, METH_VARARGS, "Send data over serial port"},
    {"receive", serial_receive, METH_VARARGS, "Receive data from serial port"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef framelink_module = {
    PyModuleDef_HEAD_INIT,
    "framelink", // m_name
    NULL,        // m_doc
    -1,          // m_size: all state is process-wide
    SerialMethods,
    NULL, // m_slots
    NULL, // m_traverse
    NULL, // m_clear
    NULL, // m_free
};

/* The module's entry point, the one symbol the interpreter looks up.  It is
   exported by hand: the library hides every other symbol, and before 3.9
   PyMODINIT_FUNC does not mark the entry point visible. */
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_framelink(void)
{
    return PyModule_Create(&framelink_module);
}
