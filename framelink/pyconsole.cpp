// pyconsole.cpp -- Link.read_console: the console bytes a link keeps
// (link_console.h) as a bytes object, waited for with the interpreter lock
// released.
#include "pyconsole.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

PyObject *pyconsole_read(framelink_link *link, PyObject *device, double timeout, bool main_thread,
                         const bool *closed)
{
    uint8_t *data = nullptr;
    size_t length = 0;
    // Bytes already kept are taken with the interpreter lock held: the
    // console's mutex is held only to copy them.
    int result = link_read_console(link, &data, &length, 0);
    if (result == link_timeout && timeout != 0) {
        using clock = std::chrono::steady_clock;
        const bool forever = timeout < 0 || timeout > 1e9; // keeps the deadline in the clock's range
        const auto deadline = forever ? clock::time_point::max()
                                      : clock::now() + std::chrono::duration_cast<clock::duration>(
                                                           std::chrono::duration<double>(timeout));
        // On the main thread a signal ends the wait, its handlers run here,
        // and the wait goes on unless one of them raised.
        for (;;) {
            int slice = -1;
            if (!forever) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
                slice = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
            }
            Py_BEGIN_ALLOW_THREADS
            result = link_read_console(link, &data, &length, slice, main_thread);
            Py_END_ALLOW_THREADS
            if (result != link_interrupted && result != link_timeout)
                break;
            if (result == link_interrupted && PyErr_CheckSignals() != 0)
                return NULL;
            if (*closed || (!forever && clock::now() >= deadline))
                break;
        }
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
    default: // link_timeout, link_interrupted; link_closed by another thread meanwhile
        return PyBytes_FromStringAndSize("", 0);
    }
}
