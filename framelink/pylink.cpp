// pylink.cpp -- the type framelink.Link, one link per object, and
// framelink.LinkStats.  Its options are checked in pyoptions.cpp, its
// results become exceptions in pyerrors.cpp, and its asynchronous methods
// are the Python of _link_async.py, compiled into the module by the build.
//
// A Link owns a heap framelink_link from construction to deallocation.
// close() gives the link's resources back at once (the receive thread is
// joined with the interpreter lock released); the record itself stays until
// the object goes, so a thread still waiting in receive() or send() on it
// when another closes it returns safely, and the event descriptor that
// fileno() names stays open and readable for selectors and event loops.
// Every wait and every send runs with the interpreter lock released.
#include "pylink.h"
#include "link_async_source.h"
#include "pyconsole.h"
#include "pyerrors.h"
#include "pyline.h"
#include "pylink_object.h"
#include "pyoptions.h"
#include "pytrace.h"
#include "transport.h"

#include <poll.h>
#include <sys/types.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>
#include <string_view>

namespace {

// The thread that gets signals: the interpreter's main thread, and in a
// forked child the thread that forked.
unsigned long main_thread_ident;

void after_fork_in_child()
{
    main_thread_ident = PyThread_get_thread_ident();
}

bool on_main_thread()
{
    return PyThread_get_thread_ident() == main_thread_ident;
}

struct send_context {
    PyThreadState *saved; // the caller's thread state, lock released
};

// link_send's and link_open_interruptible's interrupt callback, main thread
// only: takes the lock back to run the signal handlers and says whether one
// of them raised.
bool interrupted_on_main(void *ctx)
{
    auto *send = static_cast<send_context *>(ctx);
    PyEval_RestoreThread(send->saved);
    const bool raised = PyErr_CheckSignals() != 0;
    send->saved = PyEval_SaveThread();
    return raised;
}

} // namespace

int pylink_send(framelink_link *link, std::span<const uint8_t> message, int *err)
{
    const bool main = on_main_thread();
    send_context ctx{PyEval_SaveThread()};
    // The main thread takes the lock back only when a signal ended a wait.
    const int result = main ? link_send_on_signal(link, message, interrupted_on_main, &ctx, err)
                            : link_send(link, message, nullptr, &ctx, err);
    PyEval_RestoreThread(ctx.saved);
    return result;
}

int pylink_wait(double timeout, const bool *closed, void *ctx, int (*wait)(void *ctx, int slice_ms, bool on_signal))
{
    using clock = std::chrono::steady_clock;
    // Beyond a billion seconds is for ever, and keeps the deadline in the
    // clock's range.
    const bool forever = timeout < 0 || timeout > 1e9;
    const bool main = on_main_thread();
    const auto deadline = forever ? clock::time_point::max()
                                  : clock::now() + std::chrono::duration_cast<clock::duration>(
                                                       std::chrono::duration<double>(timeout));
    // The wait itself polls with no backstop timer; on the main thread a
    // signal ends the poll, its handlers run here, and the wait goes on
    // unless one of them raised.
    for (;;) {
        int slice = -1;
        if (!forever) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            slice = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
        }
        int result;
        Py_BEGIN_ALLOW_THREADS
        result = wait(ctx, slice, main);
        Py_END_ALLOW_THREADS
        if (result != link_interrupted && result != link_timeout)
            return result;
        if (result == link_interrupted && PyErr_CheckSignals() != 0)
            return link_interrupted;
        if (*closed)
            return link_closed;
        if (!forever && clock::now() >= deadline)
            return link_timeout;
    }
}

PyObject *pylink_message(uint8_t *data, int length)
{
    PyObject *message = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), length);
    std::free(data);
    return message;
}

// ---------------------------------------------------------------------------
// framelink.LinkStats

namespace {

constexpr int stats_count = link_counter_count;

PyStructSequence_Field stats_members[stats_count + 1];
PyStructSequence_Desc stats_desc = {
    "framelink.LinkStats",
    "The counters of a Link, as link.stats gives them: a snapshot, read-only.",
    stats_members,
    link_counters_in_tuple, // the console's counters are attributes only
};
PyTypeObject stats_type;

PyObject *stats_snapshot(const framelink_link *link)
{
    link_stats stats{};
    link_read_stats(link, &stats);
    PyObject *record = PyStructSequence_New(&stats_type);
    if (record == NULL)
        return NULL;
    for (int i = 0; i < stats_count; ++i) {
        PyObject *number = PyLong_FromUnsignedLongLong(stats.*link_counter_table[i].value);
        if (number == NULL) {
            Py_DECREF(record);
            return NULL;
        }
        PyStructSequence_SET_ITEM(record, i, number);
    }
    return record;
}

// ---------------------------------------------------------------------------
// framelink.Link


PyTypeObject link_type;

// Link()'s keywords after device: the table's, in its order.
constexpr const char *link_keywords[] = {"device", "baudrate", "frame_interval", "max_message",
                                         "trace", "exclusive", "reconnect", "write_timeout", "connect_timeout",
                                         "queue_size", "when_full", "message_crc", "bytesize", "parity",
                                         "stopbits", "rtscts", "xonxoff", "dtr", "rts", "console",
                                         "console_size", NULL};

constexpr bool keywords_follow_table()
{
    if (std::size(link_keywords) != std::size(link_option_table) + 2)
        return false;
    for (size_t i = 0; i < std::size(link_option_table); ++i)
        if (std::string_view(link_keywords[i + 1]) != link_option_table[i].keyword)
            return false;
    return true;
}
static_assert(keywords_follow_table(), "Link()'s keywords are the option table's");

PyObject *link_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    link_options options = link_options_for(link_opener::link_class);
    PyObject *device = NULL;
    PyObject *baudrate = NULL, *frame_interval = NULL, *max_message = NULL, *write_timeout = NULL,
             *connect_timeout = NULL, *queue_size = NULL, *trace_arg = NULL, *console_size = NULL;
    const char *when_full = pyoptions_choice_name(options, link_option::when_full);
    int exclusive = options.exclusive, reconnect = options.reconnect, message_crc = options.message_crc,
        rtscts = options.rtscts, xonxoff = options.xonxoff, console = options.console;
    PyObject *bytesize = NULL, *parity = NULL, *stopbits = NULL, *dtr = NULL, *rts = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|$OOOOppOOOspOOOppOOpO:Link",
                                     const_cast<char **>(link_keywords), PyUnicode_FSDecoder, &device, &baudrate,
                                     &frame_interval, &max_message, &trace_arg, &exclusive, &reconnect,
                                     &write_timeout, &connect_timeout, &queue_size, &when_full, &message_crc,
                                     &bytesize, &parity, &stopbits, &rtscts, &xonxoff, &dtr, &rts, &console,
                                     &console_size))
        return NULL;
    options.rtscts = rtscts;
    options.console = console;
    options.xonxoff = xonxoff;
    pytrace *trace = nullptr; // False, True, a Logger or a callable
    if (!pytrace_option(trace_arg, &options, &trace)) {
        Py_DECREF(device);
        return NULL;
    }
    options.exclusive = exclusive;
    options.reconnect = reconnect;
    options.message_crc = message_crc;
    // The path as the file system takes it (bytes a str can't hold
    // come back from their surrogate escapes).
    PyObject *path = NULL;
    transport_url where;
    if (!pyoptions_link(baudrate, frame_interval, max_message, write_timeout, connect_timeout, queue_size,
                        when_full, &options) ||
        !pyline_options(bytesize, parity, stopbits, dtr, rts, &options) ||
        !pyoptions_integer(link_option::console_size, console_size, &options) ||
        (path = PyUnicode_EncodeFSDefault(device)) == NULL ||
        !pyoptions_url(device, PyBytes_AS_STRING(path), baudrate != NULL, &where) ||
        !pyoptions_line_fits(device, where, options)) {
        Py_XDECREF(path);
        Py_DECREF(device);
        pytrace_free(trace);
        return NULL;
    }

    auto *self = reinterpret_cast<LinkObject *>(type->tp_alloc(type, 0));
    if (self == NULL) {
        Py_DECREF(path);
        Py_DECREF(device);
        pytrace_free(trace);
        return NULL;
    }
    self->device = device;
    self->trace = trace;
    self->baudrate = where.kind == transport_kind::socket ? 0 : options.baudrate;
    self->closed = true;
    self->break_condition = false;
    self->owner = getpid();
    self->max_message = options.max_message;
    self->console = options.console;
    self->link = link_create();
    int err = 0, result = link_no_ring;
    if (self->link != NULL) {
        pytrace_attach(self->trace, self->link);
        const char *opened = PyBytes_AS_STRING(path);
        // Ctrl-C while a connection is being made ends it at once.
        send_context ctx{PyEval_SaveThread()};
        const link_open_interrupt interrupt{on_main_thread() ? interrupted_on_main : nullptr, &ctx};
        result = link_open_interruptible(self->link, opened, &options, &interrupt, &err);
        PyEval_RestoreThread(ctx.saved);
    }
    Py_DECREF(path);
    if (result == link_ok) {
        self->closed = false;
        return reinterpret_cast<PyObject *>(self);
    }
    if (result == link_interrupted && PyErr_Occurred()) { // what the signal handler raised
        Py_DECREF(self);
        return NULL;
    }
    if (pyline_open_refused(result, err, device, where.kind == transport_kind::device, options) == NULL &&
        !PyErr_Occurred())
        pyerrors_open_failed(result, err, device, where.kind, options.baudrate);
    Py_DECREF(self);
    return NULL;
}

// Closes the link and waits for its receive thread, lock released.  In a
// child of the opener the link is only marked closed.
void close_link(LinkObject *self)
{
    if (self->closed || self->link == NULL)
        return;
    self->closed = true;
    Py_BEGIN_ALLOW_THREADS
    link_close(self->link);
    Py_END_ALLOW_THREADS
    pytrace_close(self->trace); // the lines of the link's last moments go out first
}

// Collected unclosed: a ResourceWarning, as an unclosed file gives, then close.
void link_finalize(PyObject *obj)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    if (self->closed || self->link == NULL)
        return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (self->owner == getpid() && PyErr_ResourceWarning(obj, 1, "unclosed link %R", obj) < 0) {
        if (PyErr_ExceptionMatches(PyExc_Warning))
            PyErr_WriteUnraisable(obj);
        PyErr_Clear();
    }
    close_link(self);
    PyErr_Restore(type, value, traceback);
}

void link_dealloc(PyObject *obj)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    if (PyObject_CallFinalizerFromDealloc(obj) < 0)
        return; // the warning's handler kept the object
    if (self->weakrefs != NULL)
        PyObject_ClearWeakRefs(obj);
    if (self->link != NULL) {
        // In a forked child link_destroy frees only what is the child's:
        // it never joins the parent's thread nor waits on its locks.
        if (self->owner == getpid())
            close_link(self); // a link whose open failed is closed already
        link_destroy(self->link);
    }
    pytrace_free(self->trace); // no call is in the link any more
    Py_XDECREF(self->device);
    Py_TYPE(obj)->tp_free(obj);
}

PyObject *link_repr(PyObject *obj)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    const char *state = self->closed ? "closed"
                        : link_get_state(self->link) == link_state::reconnecting ? "open, line down"
                                                                                 : "open";
    return PyUnicode_FromFormat("<%s device=%R %s>", Py_TYPE(obj)->tp_name, self->device, state);
}

/* send(data) -> None */
PyObject *Link_send(PyObject *obj, PyObject *data)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    if (self->closed)
        return pyerrors_closed();

    Py_buffer view{};
    std::span<const uint8_t> message;
    if (PyUnicode_Check(data)) {
        Py_ssize_t length;
        const char *utf8 = PyUnicode_AsUTF8AndSize(data, &length); // kept by data
        if (utf8 == NULL)
            return NULL;
        message = {reinterpret_cast<const uint8_t *>(utf8), static_cast<size_t>(length)};
    } else {
        if (!PyObject_CheckBuffer(data))
            return PyErr_Format(PyExc_TypeError, "data must be str or a bytes-like object, not %.100s",
                                Py_TYPE(data)->tp_name);
        if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0)
            return NULL; // BufferError for one that is not contiguous
        message = {static_cast<const uint8_t *>(view.buf), static_cast<size_t>(view.len)};
    }

    // A framelink receiver with the same max_message would drop it.
    if (message.size() > static_cast<size_t>(self->max_message)) {
        if (view.obj != NULL)
            PyBuffer_Release(&view);
        return PyErr_Format(PyExc_ValueError, "message of %zu bytes is longer than max_message (%d)",
                            message.size(), self->max_message);
    }
    int err = 0;
    const int result = pylink_send(self->link, message, &err);
    if (view.obj != NULL)
        PyBuffer_Release(&view);

    if (result == link_ok)
        Py_RETURN_NONE;
    if (result == link_interrupted)
        return NULL; // the exception the signal handler raised
    return pyerrors_of(self->link, link_error_of(static_cast<link_status>(result), err), self->device);
}

// receive(timeout) with timeout already checked: seconds, or negative for
// as long as the link is open.  with_time: (bytes, arrival time) for a
// message, the time as time.time() tells it.
PyObject *receive_message(LinkObject *self, double timeout, bool with_time = false)
{
    uint8_t *data = NULL;
    int length = 0;
    int64_t arrived_ns = 0;
    int64_t *arrived = with_time ? &arrived_ns : nullptr;
    // A message already queued (or a closed or lost link) is answered with
    // the interpreter lock held: link_receive with no wait only takes the
    // queue's mutex, which a driver holds for one slot at most.  Letting go
    // of the lock and taking it again costs more, per message, than all the
    // rest of a receive() that finds one waiting.
    int result = link_receive_with_time(self->link, &data, &length, arrived, 0);
    if (result == link_timeout && timeout != 0) {
        struct receiving {
            framelink_link *link;
            uint8_t **data;
            int *length;
            int64_t *arrived;
        } r{self->link, &data, &length, arrived};
        result = pylink_wait(timeout, &self->closed, &r, [](void *ctx, int slice, bool on_signal) {
            auto *r = static_cast<receiving *>(ctx);
            return static_cast<int>(link_receive_with_time(r->link, r->data, r->length, r->arrived, slice, on_signal));
        });
        if (result == link_interrupted)
            return NULL; // a signal handler raised
    }

    if (result == link_ok && with_time) {
        PyObject *message = pylink_message(data, length);
        return message ? Py_BuildValue("(Nd)", message, static_cast<double>(arrived_ns) / 1e9) : NULL;
    }
    if (result == link_ok)
        return pylink_message(data, length);
    // Nothing came: the wait ran out (a signal may have ended its last
    // slice), or another thread closed the link meanwhile.
    if (result == link_timeout || result == link_interrupted || result == link_closed)
        Py_RETURN_NONE;
    return pyerrors_of(self->link, link_error_of(static_cast<link_status>(result), 0), self->device);
}

// The timeout argument of receive() and its kin: seconds, -1 for None.
bool receive_timeout(PyObject *timeout_arg, double *timeout)
{
    *timeout = -1;
    return timeout_arg == Py_None || pyoptions_seconds(timeout_arg, "timeout", timeout);
}

// The one argument of receive(), receive_with_time() and read_console(),
// timeout=None: seconds, or -1 for None.  format names the method
// ("|O:receive").
bool parse_timeout(PyObject *args, PyObject *kwargs, const char *format, double *timeout)
{
    static const char *keywords[] = {"timeout", NULL};
    PyObject *timeout_arg = Py_None;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &timeout_arg) &&
           receive_timeout(timeout_arg, timeout);
}

// The one argument timeout=None of a vectorcall method (receive() is
// called once a message, and a tuple and a dict to parse would cost more
// than the rest of a receive that finds one waiting); the errors are
// PyArg_ParseTupleAndKeywords's.  name names the method.
bool fast_timeout(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *name, double *timeout)
{
    PyObject *timeout_arg = nargs > 0 ? args[0] : Py_None;
    const Py_ssize_t nkw = kwnames != NULL ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw > 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most 1 argument (%zd given)", name, nargs + nkw);
        return false;
    }
    if (nkw == 1) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, 0);
        if (PyUnicode_CompareWithASCIIString(key, "timeout") != 0) {
            PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, name);
            return false;
        }
        timeout_arg = args[nargs];
    }
    return receive_timeout(timeout_arg, timeout);
}

// receive(timeout=None) and receive_with_time(timeout=None); name names
// the method in argument errors.
PyObject *receive_call(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *name,
                       bool with_time)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    double timeout;
    if (!fast_timeout(args, nargs, kwnames, name, &timeout))
        return NULL;
    if (self->closed)
        return pyerrors_closed();
    return receive_message(self, timeout, with_time);
}

/* receive(timeout=None) -> bytes | None */
PyObject *Link_receive(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return receive_call(obj, args, nargs, kwnames, "receive", false);
}

/* receive_with_time(timeout=None) -> tuple[bytes, float] | None */
PyObject *Link_receive_with_time(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return receive_call(obj, args, nargs, kwnames, "receive_with_time", true);
}

PyObject *Link_reset_input(PyObject *obj, PyObject *);

/* request(data, timeout=None) -> bytes | None: reset_input(), send(data),
   receive(timeout), so a message that waited before is no reply. */
PyObject *Link_request(PyObject *obj, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"", "timeout", NULL};
    auto *self = reinterpret_cast<LinkObject *>(obj);
    PyObject *data = NULL, *timeout_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:request", const_cast<char **>(keywords), &data,
                                     &timeout_arg))
        return NULL;
    double timeout;
    if (!receive_timeout(timeout_arg, &timeout))
        return NULL;
    PyObject *done = Link_reset_input(obj, NULL);
    if (done == NULL)
        return NULL;
    Py_DECREF(done);
    if ((done = Link_send(obj, data)) == NULL)
        return NULL;
    Py_DECREF(done);
    return receive_message(self, timeout);
}

PyObject *Link_iter(PyObject *obj)
{
    if (reinterpret_cast<LinkObject *>(obj)->closed)
        return pyerrors_closed();
    Py_INCREF(obj);
    return obj;
}

// The next message; StopIteration (NULL, no exception) once the link closes.
PyObject *Link_iternext(PyObject *obj)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    if (self->closed)
        return pyerrors_closed();
    PyObject *message = receive_message(self, -1);
    if (message == Py_None) {
        Py_DECREF(message);
        return NULL;
    }
    return message;
}

PyObject *Link_fileno(PyObject *obj, PyObject *)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    if (self->closed)
        return pyerrors_closed();
    if (self->owner != getpid())
        return pylink_forked_error(); // no message will ever make it readable here
    return PyLong_FromLong(link_event_fd(self->link));
}

// Without console=True nothing is kept to read.
PyObject *console_off_error()
{
    PyErr_SetString(PyExc_ValueError, "the link keeps no console: open it with Link(..., console=True)");
    return NULL;
}

/* read_console(timeout=None) -> bytes */
PyObject *Link_read_console(PyObject *obj, PyObject *args, PyObject *kwargs)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    double timeout;
    if (!parse_timeout(args, kwargs, "|O:read_console", &timeout))
        return NULL;
    if (!self->console)
        return console_off_error();
    if (self->closed)
        return pyerrors_closed();
    return pyconsole_read(self->link, self->device, timeout, &self->closed);
}

PyObject *Link_console_fileno(PyObject *obj, PyObject *)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    if (!self->console)
        return console_off_error();
    if (self->closed)
        return pyerrors_closed();
    if (self->owner != getpid())
        return pylink_forked_error();
    return PyLong_FromLong(link_console_fd(self->link));
}

PyObject *Link_reset_input(PyObject *obj, PyObject *)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    if (self->closed)
        return pyerrors_closed();
    if (self->owner != getpid())
        return pylink_forked_error();
    Py_BEGIN_ALLOW_THREADS
    link_reset_input(self->link);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject *Link_close(PyObject *obj, PyObject *)
{
    close_link(reinterpret_cast<LinkObject *>(obj));
    Py_RETURN_NONE;
}

PyObject *Link_enter(PyObject *obj, PyObject *)
{
    if (reinterpret_cast<LinkObject *>(obj)->closed)
        return pyerrors_closed();
    Py_INCREF(obj);
    return obj;
}

PyObject *Link_exit(PyObject *obj, PyObject *)
{
    close_link(reinterpret_cast<LinkObject *>(obj));
    Py_RETURN_NONE;
}

PyObject *Link_get_closed(PyObject *obj, void *)
{
    return PyBool_FromLong(reinterpret_cast<LinkObject *>(obj)->closed);
}

PyObject *Link_get_device(PyObject *obj, void *)
{
    PyObject *device = reinterpret_cast<LinkObject *>(obj)->device;
    Py_INCREF(device);
    return device;
}

PyObject *Link_get_connected(PyObject *obj, void *)
{
    auto *self = reinterpret_cast<LinkObject *>(obj);
    return PyBool_FromLong(!self->closed && link_get_state(self->link) == link_state::open);
}

PyObject *Link_get_stats(PyObject *obj, void *)
{
    return stats_snapshot(reinterpret_cast<LinkObject *>(obj)->link);
}

PyMethodDef link_methods[] = {
    {"send", Link_send, METH_O,
     "send($self, data, /)\n--\n\n"
     "Send data (a str, as its UTF-8 bytes, or any bytes-like object) as one\n"
     "message and return once its last frame and pause are done.  The\n"
     "interpreter lock is released meanwhile; concurrent sends go out whole.\n"
     "Ctrl-C on the main thread stops the send between two frames."},
    {"receive", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Link_receive)),
     METH_FASTCALL | METH_KEYWORDS,
     "receive($self, /, timeout=None)\n--\n\n"
     "The oldest message as bytes, waiting up to timeout seconds for one\n"
     "(None: for as long as the link is open; 0: only look).  None when the\n"
     "timeout passes first, or when another thread closes the link meanwhile."},
    {"receive_with_time", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Link_receive_with_time)),
     METH_FASTCALL | METH_KEYWORDS,
     "receive_with_time($self, /, timeout=None)\n--\n\n"
     "receive(), with the message's arrival time: (message, time) where time\n"
     "is time.time() when the message's last frame was read from the line,\n"
     "kept with the message while it waited in the queue.  None as receive()."},
    {"request", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Link_request)),
     METH_VARARGS | METH_KEYWORDS,
     "request($self, data, /, timeout=None)\n--\n\n"
     "A request and its reply in one call: reset_input() (what waited before,\n"
     "a boot message or a late reply, is dropped, counted as nothing lost),\n"
     "then send(data), then receive(timeout).  The reply as bytes, or None\n"
     "when timeout seconds pass first.  Raises as send() does."},
    {"fileno", Link_fileno, METH_NOARGS,
     "fileno($self, /)\n--\n\n"
     "A descriptor that is readable while at least one message waits, and\n"
     "for good once the link is closed or its line lost: for select,\n"
     "selectors and event loops.  Don't read it or close it."},
    {"read_console", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Link_read_console)),
     METH_VARARGS | METH_KEYWORDS,
     "read_console($self, /, timeout=None)\n--\n\n"
     "The bytes of the line outside frames that have come so far (a board's\n"
     "boot log, its printf), in arrival order, waiting up to timeout seconds\n"
     "for at least one (None: for as long as the link is open; 0: only look).\n"
     "b'' when none came.  ValueError unless the link was opened with\n"
     "console=True."},
    {"console_fileno", Link_console_fileno, METH_NOARGS,
     "console_fileno($self, /)\n--\n\n"
     "A descriptor that is readable while console bytes wait, and for good\n"
     "once the link is closed or its line lost.  Don't read it or close it."},
    {"reset_input", Link_reset_input, METH_NOARGS,
     "reset_input($self, /)\n--\n\n"
     "Drop every queued message and every received byte not yet taken (the\n"
     "line's input buffer and a message half received), counting none of\n"
     "them as lost.  What arrives afterwards is taken as on a fresh line."},
    {"close", Link_close, METH_NOARGS,
     "close($self, /)\n--\n\n"
     "Stop the receive thread and close the port.  Waiting receive() calls\n"
     "return None.  Calling it again does nothing."},
    {"__enter__", Link_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", Link_exit, METH_VARARGS, "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\nClose the link."},
    {NULL, NULL, 0, NULL},
};

PyGetSetDef link_getset[] = {
    {"closed", Link_get_closed, NULL, "True once close() has been called.", NULL},
    {"device", Link_get_device, NULL, "The path the link was opened with.", NULL},
    {"stats", Link_get_stats, NULL, "A snapshot of the link's counters (LinkStats).", NULL},
    {"connected", Link_get_connected, NULL,
     "True while the line is up: False once closed, once the line is lost, and while a\n"
     "reconnecting link waits for its line to come back.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

// The type's dict, made before PyType_Ready fills in the rest, holding
// the methods written in Python: areceive, areceive_with_time, asend,
// arequest and __anext__.
// The module's functions among _link_async.py's (async_wait), kept from
// the run that makes Link's dict until pylink_add_types adds them.
PyObject *async_module_functions;

PyObject *link_type_dict()
{
    PyObject *globals = Py_BuildValue("{sOss}", "__builtins__", PyEval_GetBuiltins(), "__name__", "framelink");
    if (globals == NULL)
        return NULL;
    PyObject *code = Py_CompileString(link_async_source, "framelink/_link_async.py", Py_file_input);
    PyObject *ran = code ? PyEval_EvalCode(code, globals, globals) : NULL;
    Py_XDECREF(code);
    PyObject *dict = ran ? PyDict_New() : NULL;
    for (const char *name : {"areceive", "areceive_with_time", "asend", "arequest", "__anext__", "aread_console"}) {
        PyObject *function = dict ? PyDict_GetItemString(globals, name) : NULL;
        PyObject *qualname = function ? PyUnicode_FromFormat("Link.%s", name) : NULL;
        if (qualname == NULL || PyObject_SetAttrString(function, "__qualname__", qualname) < 0 ||
            PyDict_SetItemString(dict, name, function) < 0)
            Py_CLEAR(dict);
        Py_XDECREF(qualname);
    }
    PyObject *functions = dict ? PyDict_New() : NULL;
    PyObject *async_wait = functions ? PyDict_GetItemString(globals, "async_wait") : NULL; // borrowed
    if (async_wait == NULL || PyDict_SetItemString(functions, "async_wait", async_wait) < 0) {
        Py_CLEAR(functions);
        Py_CLEAR(dict);
    }
    async_module_functions = functions;
    Py_XDECREF(ran);
    Py_DECREF(globals);
    return dict;
}

// async for: the link is its own asynchronous iterator, and each step is
// the coroutine of the __anext__ above.
PyObject *Link_aiter(PyObject *self)
{
    Py_INCREF(self);
    return self;
}

PyObject *Link_anext(PyObject *self)
{
    PyObject *anext = PyDict_GetItemString(link_type.tp_dict, "__anext__"); // borrowed
    return PyObject_CallFunctionObjArgs(anext, self, NULL);
}

PyAsyncMethods link_async_methods; // filled in by ready_link_type

int ready_link_type()
{
    link_type.tp_name = "framelink.Link";
    link_type.tp_basicsize = sizeof(LinkObject);
    link_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_FINALIZE;
    link_type.tp_doc =
        "Link(device, *, baudrate=115200, frame_interval=0.08, max_message=8192, "
        "trace=False, exclusive=True, reconnect=False, write_timeout=2.0, connect_timeout=5.0, "
        "queue_size=1024, when_full='wait', message_crc=False, bytesize=8, parity='N', stopbits=1, "
        "rtscts=False, xonxoff=False, dtr=None, rts=None, console=False, console_size=65536)\n--\n\n"
        "One framed link over the serial device at path device, with its own\n"
        "receive thread and queue of messages.  device may also be\n"
        "socket://HOST:PORT (raw TCP; the server sets the line, so baudrate is\n"
        "refused) or rfc2217://HOST:PORT (Telnet with RFC 2217, which sets\n"
        "baudrate 8N1 on the remote port).  frame_interval is the pause\n"
        "after each frame sent, in seconds; max_message the longest message\n"
        "taken or sent; trace=True writes the trace lines to file descriptor 1,\n"
        "a logging.Logger gets each as a DEBUG record and a callable is called\n"
        "with each line (a str), on a trace thread of the link's own;\n"
        "exclusive locks the device against a second exclusive open (a\n"
        "connection has no such lock); reconnect reopens the path or URL when\n"
        "the line comes back after it was lost; write_timeout is how long a\n"
        "write may wait for a line that takes nothing (None: for ever) before\n"
        "send() raises TimeoutError; connect_timeout bounds each connection\n"
        "attempt, in seconds; queue_size is how many received messages may\n"
        "wait; when_full says what a full queue does: 'wait' stops reading the\n"
        "line until one is taken, so the line holds the sender back, 'drop'\n"
        "drops the message and counts it in stats.queue_overflows; message_crc,\n"
        "for a peer that uses it too, appends the CRC-32 of each message inside\n"
        "it and checks it on the way in (max_message counts the message without\n"
        "it).  bytesize, parity ('N', 'E', 'O', 'M', 'S'), stopbits (1, 1.5, 2),\n"
        "rtscts and xonxoff set the line as pyserial's do (baudrate is any rate\n"
        "from 1 up); dtr and rts set the modem lines at open (None leaves them\n"
        "as the driver sets them).  Each is a property too, changed at once on\n"
        "the open link and kept for a reconnect.  console keeps the line's bytes\n"
        "outside frames for read_console(), the newest console_size of them\n"
        "(stats.console_overflows counts the bytes dropped).";
    link_type.tp_new = link_new;
    link_type.tp_dealloc = link_dealloc;
    link_type.tp_finalize = link_finalize;
    link_type.tp_repr = link_repr;
    link_type.tp_iter = Link_iter;
    link_async_methods.am_aiter = Link_aiter;
    link_async_methods.am_anext = Link_anext;
    link_type.tp_as_async = &link_async_methods;
    link_type.tp_iternext = Link_iternext;
    // The line's properties and methods (pyline.h) beside the type's own.
    static std::vector<PyMethodDef> methods;
    static std::vector<PyGetSetDef> getset;
    for (const PyMethodDef *m : {link_methods, pyline_methods})
        for (; m->ml_name != NULL; ++m)
            methods.push_back(*m);
    methods.push_back({NULL, NULL, 0, NULL});
    for (const PyGetSetDef *g : {link_getset, pyline_getset})
        for (; g->name != NULL; ++g)
            getset.push_back(*g);
    getset.push_back({NULL, NULL, NULL, NULL, NULL});
    link_type.tp_methods = methods.data();
    link_type.tp_getset = getset.data();
    link_type.tp_weaklistoffset = offsetof(LinkObject, weakrefs);
    link_type.tp_dict = link_type_dict();
    if (link_type.tp_dict == NULL)
        return -1;
    return PyType_Ready(&link_type);
}

// LinkStats._asdict(): {name: count}, in the counters' order, as a named
// tuple gives it: the tuple's items (the console's counters are attributes
// beside it).
PyObject *stats_asdict(PyObject *self, PyObject *)
{
    PyObject *counts = PyDict_New();
    for (int i = 0; counts != NULL && i < link_counters_in_tuple; ++i)
        if (PyDict_SetItemString(counts, link_counter_table[i].name, PyStructSequence_GET_ITEM(self, i)) < 0)
            Py_CLEAR(counts);
    return counts;
}

PyMethodDef stats_asdict_def = {"_asdict", stats_asdict, METH_NOARGS,
                                "A new dict of the counters by name, in their order."};

// LinkStats is a named tuple: besides the fields by name, _fields and
// _asdict() as collections.namedtuple has them.
int ready_stats_type()
{
    for (int i = 0; i < stats_count; ++i)
        stats_members[i] = {link_counter_table[i].name, link_counter_table[i].doc};
    stats_members[stats_count] = {NULL, NULL};
    if (PyStructSequence_InitType2(&stats_type, &stats_desc) < 0)
        return -1;
    PyObject *fields = PyTuple_New(link_counters_in_tuple);
    for (int i = 0; fields != NULL && i < link_counters_in_tuple; ++i) {
        PyObject *name = PyUnicode_FromString(link_counter_table[i].name);
        if (name == NULL)
            Py_CLEAR(fields);
        else
            PyTuple_SET_ITEM(fields, i, name);
    }
    PyObject *asdict = fields ? PyDescr_NewMethod(&stats_type, &stats_asdict_def) : NULL;
    const int rc = asdict != NULL && PyDict_SetItemString(stats_type.tp_dict, "_fields", fields) == 0 &&
                           PyDict_SetItemString(stats_type.tp_dict, "_asdict", asdict) == 0
                       ? 0
                       : -1;
    Py_XDECREF(asdict);
    Py_XDECREF(fields);
    PyType_Modified(&stats_type);
    return rc;
}

// The main thread's ident, from threading, which knows it even when this
// module is first imported on another thread.
int find_main_thread()
{
    PyObject *threading = PyImport_ImportModule("threading");
    PyObject *main = threading ? PyObject_CallMethod(threading, "main_thread", NULL) : NULL;
    PyObject *ident = main ? PyObject_GetAttrString(main, "ident") : NULL;
    if (ident != NULL)
        main_thread_ident = PyLong_AsUnsignedLong(ident);
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    if (ident == NULL || PyErr_Occurred())
        return -1;
    return pthread_atfork(NULL, NULL, after_fork_in_child) == 0 ? 0 : (PyErr_NoMemory(), -1);
}

} // namespace

int pylink_add_types(PyObject *module)
{
    if (find_main_thread() < 0 || ready_stats_type() < 0 || ready_link_type() < 0)
        return -1;
    Py_INCREF(&stats_type);
    if (PyModule_AddObject(module, "LinkStats", reinterpret_cast<PyObject *>(&stats_type)) < 0) {
        Py_DECREF(&stats_type);
        return -1;
    }
    Py_INCREF(&link_type);
    if (PyModule_AddObject(module, "Link", reinterpret_cast<PyObject *>(&link_type)) < 0) {
        Py_DECREF(&link_type);
        return -1;
    }
    PyObject *name, *function;
    Py_ssize_t at = 0;
    while (PyDict_Next(async_module_functions, &at, &name, &function))
        if (PyObject_SetAttr(module, name, function) < 0)
            return -1;
    return 0;
}

LinkObject *pylink_as_link(PyObject *obj)
{
    return PyObject_TypeCheck(obj, &link_type) ? reinterpret_cast<LinkObject *>(obj) : nullptr;
}
