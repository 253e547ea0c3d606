// framelink.cpp -- the Python extension module framelink: init, send and
// receive over the process's one link, and the module's entry point, which
// adds framelink.Link (pylink.cpp) and __version__.
//
// This file is the Python boundary only: it parses arguments, releases the
// interpreter lock while the link may block, turns the link's results into
// the module's fixed exceptions and builds bytes objects.  The receive
// thread, the queue and the paced sender are the link's (link.h).
#include "link_option_table.h"
#include "pycable.h"
#include "pyerrors.h"
#include "pylink.h"
#include "pyoptions.h"
#include "transport.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

// The process's one link, made when the module is first imported.  Its
// receive thread runs until the process ends, so the record is never
// destroyed: exit() would otherwise tear it down under the running thread.
static framelink_link *serial_link;
// The process that last opened it: in a forked child the link answers
// link_forked, which only link_open says.
static pid_t serial_opener = -1;

// The module functions' options: the record's, trace lines and all, with
// the device held alone (link_option_table.h says why).
static link_options module_options()
{
    return link_options_for(link_opener::module);
}

/* OSError(message) with the cause in its errno attribute and, with a
   note, the note: added as one (PEP 678) where exceptions take notes, else,
   when in_args, as the exception's second argument.  Only errno is set:
   strerror or filename would change str(). */
static PyObject *errno_error(const char *message, const std::string *note, int err, bool in_args = false)
{
#if PY_VERSION_HEX >= 0x030B0000
    in_args = false;
#endif
    PyObject *exc = note != NULL && in_args ? PyObject_CallFunction(PyExc_OSError, "ss", message, note->c_str())
                                            : PyObject_CallFunction(PyExc_OSError, "s", message);
    if (exc == NULL)
        return NULL;
    PyObject *code = PyLong_FromLong(err);
    int failed = code == NULL || PyObject_SetAttrString(exc, "errno", code) < 0;
    Py_XDECREF(code);
#if PY_VERSION_HEX >= 0x030B0000
    if (!failed && note != NULL) {
        PyObject *text = PyUnicode_DecodeFSDefault(note->c_str());
        PyObject *added = text ? PyObject_CallMethod(exc, "add_note", "O", text) : NULL;
        failed = added == NULL;
        Py_XDECREF(added);
        Py_XDECREF(text);
    }
#endif
    if (!failed)
        PyErr_SetObject(PyExc_OSError, exc);
    Py_DECREF(exc);
    return NULL;
}

// init() once its argument is a path.
static PyObject *serial_init_path(const char *device)
{
    // A port open in this process fails at once, the lock kept: a thread
    // retrying init in a loop must not hand the lock back and forth, which
    // holds up every other thread that needs it.
    const link_state state = link_get_state(serial_link);
    if (serial_opener == getpid() && state == link_state::open) {
        PyErr_SetString(PyExc_RuntimeError, "Serial port already initialized");
        return NULL;
    }
    if (serial_opener != -1 && serial_opener != getpid() && state != link_state::closed)
        return pylink_forked_error(); // what link_open answers here, also at once

    const link_options options = module_options();
    // A URL that can't be one fails as Link says it.
    transport_url where;
    PyObject *name = PyUnicode_DecodeFSDefault(device);
    const bool parsed = name != NULL && pyoptions_url(name, device, false, &where);
    Py_XDECREF(name);
    if (!parsed)
        return NULL;
    int err = 0;
    link_status status;
    // Released: after a lost line link_open joins the ended receive thread.
    // link_open itself keeps two inits from racing.
    Py_BEGIN_ALLOW_THREADS
    status = link_open(serial_link, device, &options, &err);
    Py_END_ALLOW_THREADS
    switch (status) {
    case link_ok:
        serial_opener = getpid();
        Py_RETURN_NONE;
    case link_no_ring:
        PyErr_SetString(PyExc_IOError, "Failed to initialize ring buffer");
        return NULL;
    case link_already_open:
        PyErr_SetString(PyExc_RuntimeError, "Serial port already initialized");
        return NULL;
    case link_no_thread:
        PyErr_SetString(PyExc_RuntimeError, "Failed to start receive thread");
        return NULL;
    case link_forked:
        return pylink_forked_error();
    default: { // link_no_port, link_busy, a remote line's failures
        // A real errno, with what went wrong as the note.
        const link_error e = link_error_of(status, err, options.baudrate);
        const std::string note = std::string(device) + ": " + link_error_text(e);
        return errno_error("Failed to initialize serial port", &note, e.code != 0 ? e.code : EIO,
                           where.kind != transport_kind::device);
    }
    }
}

/* init(device) -> None

   Opens the serial device at the path device (a str, bytes or path-like
   object, as open() takes) and starts the receive thread.  A second init while the port is open raises RuntimeError and
   leaves the first port and thread working; after the line was lost init
   opens it anew, and the messages queued before the loss still come out of
   receive().  The device is held exclusively: one that a Link or another
   process's init holds fails with errno EBUSY. */
static PyObject *serial_init(PyObject *, PyObject *args)
{
    PyObject *path = NULL; // bytes, from PyUnicode_FSConverter
    if (!PyArg_ParseTuple(args, "O&:init", PyUnicode_FSConverter, &path))
        return NULL;
    PyObject *result = serial_init_path(PyBytes_AS_STRING(path));
    Py_DECREF(path);
    return result;
}

/* send(data) -> None

   Writes data (a str, sent as its UTF-8 bytes, or a read-only bytes-like
   object) as frames, one every 80 ms, and returns once the last frame and
   its pause are done.  Other Python threads run meanwhile; concurrent sends
   go out whole, one after another.  Ctrl-C stops it between two frames.
   A failed write raises OSError "Failed to send data over serial port"
   with the cause in errno: EIO or the like for a lost line, ETIMEDOUT for
   a line that took nothing for the write timeout. */
static PyObject *serial_send(PyObject *, PyObject *args)
{
    const char *data;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "s#", &data, &length))
        return NULL;

    // args holds the object that owns data while the lock is released.
    std::span<const uint8_t> message(reinterpret_cast<const uint8_t *>(data),
                                     static_cast<size_t>(length));
    int err = 0;
    switch (pylink_send(serial_link, message, &err)) {
    case link_ok:
        Py_RETURN_NONE;
    case link_interrupted:
        return NULL; // the exception the signal handler raised
    case link_not_open:
        PyErr_SetString(PyExc_IOError, "Serial port not initialized");
        return NULL;
    case link_forked:
        return pylink_forked_error();
    case link_reentered:
        return pyerrors_reentered();
    case link_lost:
        if (err == 0)
            err = link_lost_errno(serial_link);
        [[fallthrough]];
    default: // link_failed
        return errno_error("Failed to send data over serial port", nullptr, err != 0 ? err : EIO);
    }
}

/* receive() -> bytes

   Returns the oldest message that the receive thread has completed.
   Never waits for one to arrive: raises IOError when none is queued.
   Takes no arguments: TypeError for any, so receive(2) is not mistaken
   for a wait of 2 s.  (Positional arguments are counted here, keywords
   refused by the interpreter, each with the words it uses for them.) */
static PyObject *serial_receive(PyObject *, PyObject *args)
{
    if (PyTuple_GET_SIZE(args) != 0) {
        PyErr_Format(PyExc_TypeError, "receive() takes no arguments (%zd given)", PyTuple_GET_SIZE(args));
        return NULL;
    }
    uint8_t *data = NULL;
    int length = 0;
    // Taking a slot never waits for more than the queue's short lock.
    const int result = link_receive(serial_link, &data, &length, 0);
    if (result == link_ok)
        return pylink_message(data, length);
    if (result == link_forked)
        return pylink_forked_error();
    PyErr_SetString(PyExc_IOError, "No data available in the queue");
    return NULL;
}

static PyMethodDef SerialMethods[] = {
    {"init", serial_init, METH_VARARGS,
     "init($module, device, /)\n--\n\n"
     "Initialize serial port.\n\n"
     "Opens the serial device at the path device (str, bytes or path-like)\n"
     "and starts the receive thread; the trace lines go to standard output.\n"
     "The device is held exclusively.  Raises OSError \"Failed to initialize\n"
     "serial port\" with the cause in errno (ENOENT, EACCES, ENOTTY, EBUSY);\n"
     "RuntimeError when the port is already open."},
    {"send", serial_send, METH_VARARGS,
     "send($module, data, /)\n--\n\n"
     "Send data over serial port.\n\n"
     "data is a str (sent as UTF-8) or a read-only bytes-like object, of any\n"
     "length.  Writes it as 240-byte frames, one every 80 ms, and returns once\n"
     "the last frame and its pause are done; other threads run meanwhile.\n"
     "Raises OSError \"Failed to send data over serial port\" with the cause\n"
     "in errno (EIO for a lost line, ETIMEDOUT for a line that takes nothing),\n"
     "or OSError \"Serial port not initialized\" before init()."},
    {"receive", serial_receive, METH_VARARGS,
     "receive($module, /)\n--\n\n"
     "Receive data from serial port.\n\n"
     "Returns the oldest complete message as bytes; takes no arguments\n"
     "(TypeError for any).  Never waits: raises\n"
     "OSError \"No data available in the queue\" when none is waiting, so\n"
     "callers poll.  framelink.Link has a receive that waits."},
    {NULL, NULL, 0, NULL},
};

static const char module_doc[] =
    "Messages over a serial line in CRC-checked 240-byte frames.\n"
    "\n"
    "A message is any string of bytes.  It is cut into frames of 240 bytes,\n"
    "each with up to 232 bytes of the message, a sequence number, its length\n"
    "and a CRC-32; a receiver puts the message back together from the frames\n"
    "that pass their check.\n"
    "\n"
    "Link(device, ...) is one link over one device (a path, socket://HOST:PORT\n"
    "or rfc2217://HOST:PORT) with its own receive thread: send(), receive()\n"
    "with a timeout, iteration, fileno() for selectors, areceive(), asend()\n"
    "and async for under asyncio, and its counters in stats.\n"
    "wait(links) and async_wait(links) wait on many links from one thread.\n"
    "\n"
    "init(device), send(data) and receive() work the process's one port with\n"
    "trace lines on standard output; receive() never waits.\n"
    "\n"
    "ports() lists this machine's serial ports.";

static struct PyModuleDef framelink_module = {
    PyModuleDef_HEAD_INIT,
    "framelink", // m_name
    module_doc,  // m_doc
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
    if (serial_link == NULL && (serial_link = link_create()) == NULL)
        return PyErr_NoMemory();
    PyObject *module = PyModule_Create(&framelink_module);
    if (module == NULL)
        return NULL;
    if (PyModule_AddStringConstant(module, "__version__", FRAMELINK_VERSION) < 0 ||
        pylink_add_types(module) < 0 || pyports_add(module) < 0 || pygroup_add(module) < 0 ||
        pycable_add(module) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
