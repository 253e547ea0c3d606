// pyconsole.cpp -- Link.read_console: the console bytes a link keeps
// (link_console.h) as a bytes object, waited for with the interpreter lock
// released.
#include "pyconsole.h"

#include <cstdlib>

PyObject *pyconsole_read(framelink_link *link, PyObject *device, double timeout, const bool *closed)
{
    uint8_t *data = nullptr;
    size_t length = 0;
    // Bytes already kept are taken with the interpreter lock held: the
    // console's mutex is held only to copy them.
    int result = link_read_console(link, &data, &length, 0);
    if (result == link_timeout && timeout != 0) {
        struct reading {
            framelink_link *link;
            uint8_t **data;
            size_t *length;
        } r{link, &data, &length};
        result = pylink_wait(timeout, closed, &r, [](void *ctx, int slice, bool on_signal) {
            auto *r = static_cast<reading *>(ctx);
            return static_cast<int>(link_read_console(r->link, r->data, r->length, slice, on_signal));
        });
        if (result == link_interrupted)
            return NULL; // a signal handler raised
    }

    switch (result) {
    case link_ok: {
        PyObject *bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                                    static_cast<Py_ssize_t>(length));
        std::free(data);
        return bytes;
    }
    case link_lost:
        return pyerrors_lost(link, device);
    case link_forked:
        return pylink_forked_error();
    case link_no_ring:
        return PyErr_NoMemory();
    case link_not_open:
        return pyerrors_closed();
    default: // link_timeout; link_closed by another thread meanwhile
        return PyBytes_FromStringAndSize("", 0);
    }
}
