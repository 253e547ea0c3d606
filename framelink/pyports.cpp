// pyports.cpp -- framelink.ports() and framelink.PortInfo: the serial port
// listing of ports.h for Python, one PortInfo (a named tuple) a port.
//
// Interpreter lock: released while sysfs is read; held while the results
// become Python objects.
#include "pylink.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "ports.h"

namespace {

// Lists the machine's serial ports, plus terminals the caller names, as Python named tuples.
// framelink_ports converts its path arguments, gathers port_info records in C++ with the
// interpreter lock released, then retakes it and has port_object build one tuple for each record.
// The tuple type lives in port_type, which pyports_add must create before a listing can be built.
// The field table here and the values array in port_object are matched by position, so they have
// to change together.
PyStructSequence_Field port_fields[] = {
    {"device", "the device's path, e.g. /dev/ttyUSB0"},
    {"name", "the device's name, e.g. ttyUSB0"},
    {"description", "the USB product (\" - \" and the interface when it has one), else the name"},
    {"kind", "\"usb\", \"serial\", \"pty\" or \"terminal\""},
    {"by_id", "the /dev/serial/by-id path that leads to it, or None"},
    {"vid", "the USB vendor id as an int, or None"},
    {"pid", "the USB product id as an int, or None"},
    {"serial_number", "the USB serial number string, or None"},
    {"manufacturer", "the USB manufacturer string, or None"},
    {"product", "the USB product string, or None"},
    {"interface", "the USB interface string, or None"},
    // Past the tuple's fields: an attribute only, so the tuple stays as it was.
    {"target", "the device a path given to ports() leads to (a link, as socat makes), or None"},
    {NULL, NULL},
};
// One less than the twelve named fields: len() and unpacking see eleven items, while target is
// reached by attribute. Raising it would break callers that unpack the tuple.
constexpr Py_ssize_t port_tuple_size = 11;

PyStructSequence_Desc port_desc = {
    "framelink.PortInfo",
    "One serial port as framelink.ports() lists it.",
    port_fields,
    port_tuple_size,
};

// Made by the first pyports_add and kept from then on; this pointer holds its own reference, apart
// from the module's.
PyTypeObject *port_type;

// text as str, None when empty.
PyObject *text_or_none(const std::string &text)
{
    if (text.empty())
        Py_RETURN_NONE;
    // The file system decoding keeps bytes that aren't valid text as surrogate escapes on POSIX,
    // so an odd path or USB string doesn't fail the listing and can be turned back into the same
    // bytes.
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A hex USB id as int, None when unknown.
PyObject *id_or_none(const std::string &hex)
{
    const long value = port_id(hex);
    if (value < 0)
        Py_RETURN_NONE;
    return PyLong_FromLong(value);
}

PyObject *port_object(const port_info &p)
{
    PyObject *item = PyStructSequence_New(port_type);
    if (item == NULL)
        return NULL;
    // In the order of port_fields. Each entry is a new reference, or NULL with an exception set.
    // kind is cut at its first space; without one, find gives npos and substr keeps the whole
    // string.
    PyObject *values[] = {
        text_or_none(p.path),
        text_or_none(port_name(p)),
        text_or_none(port_description(p)),
        text_or_none(p.kind.substr(0, p.kind.find(' '))),
        text_or_none(p.by_id),
        id_or_none(p.vid),
        id_or_none(p.pid),
        text_or_none(p.serial_number),
        text_or_none(p.manufacturer),
        text_or_none(p.product),
        text_or_none(p.interface),
        text_or_none(p.target),
    };
    bool failed = false;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(values)); ++i) {
        failed = failed || values[i] == NULL;
        // SET_ITEM takes over the reference. Filling every slot even after a failure, with None in
        // place of NULL, hands all the values to item, so clearing item below releases them all.
        PyStructSequence_SET_ITEM(item, i, values[i] != NULL ? values[i] : (Py_INCREF(Py_None), Py_None));
    }
    if (failed)
        Py_CLEAR(item);
    return item;
}

// Raises the OSError that says why path can't be listed.
void raise_for_path(int err, PyObject *path)
{
    PyObject *name = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path), PyBytes_GET_SIZE(path));
    if (name == NULL)
        return;
    if (err == ENOTTY) { // the words of `framelink ports`, not the ioctl's
        // OSError called with (errno, text, filename) fills the attributes of those names, so
        // callers can still test errno for ENOTTY.
        PyObject *args = Py_BuildValue("(isO)", err, "not a terminal", name);
        if (args != NULL) {
            PyErr_SetObject(PyExc_OSError, args);
            Py_DECREF(args);
        }
    } else {
        // Set only now, because the decoding above may have changed errno. Python picks the
        // subclass from it: ENOENT raises FileNotFoundError.
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    }
    Py_DECREF(name);
}

PyObject *framelink_ports(PyObject *, PyObject *args)
{
    // Each extra path as bytes, converted while the interpreter lock is held.
    std::vector<PyObject *> paths;
    // Drops the path references on every return, including one after a later argument fails to
    // convert. Declared after paths, it is destroyed first, while the vector still exists.
    struct release {
        std::vector<PyObject *> *held;
        ~release()
        {
            for (PyObject *p : *held)
                Py_DECREF(p);
        }
    } release_paths{&paths};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject *converted = NULL;
        // Accepts str, bytes and os.PathLike, and gives a new bytes reference; a path with an
        // embedded null byte is refused with an exception.
        if (!PyUnicode_FSConverter(PyTuple_GET_ITEM(args, i), &converted))
            return NULL;
        paths.push_back(converted);
    }
    std::vector<port_info> ports;
    int err = 0;
    size_t failed_at = 0;
    // Without the lock no Python object may be created or released. The loop just reads the
    // buffers of bytes objects that paths keeps alive. The macro also opens a block, which is why
    // ports, err and failed_at are declared before it.
    Py_BEGIN_ALLOW_THREADS
    const port_roots roots = ports_roots();
    ports = list_ports(roots);
    for (; failed_at < paths.size(); ++failed_at) {
        port_info info;
        // break, not return: the lock has to be retaken below before raising. failed_at then still
        // indexes the path that failed.
        if ((err = describe_port(roots, PyBytes_AS_STRING(paths[failed_at]), &info)) != 0)
            break;
        ports.push_back(info);
    }
    Py_END_ALLOW_THREADS
    if (err != 0) {
        raise_for_path(err, paths[failed_at]);
        return NULL;
    }
    PyObject *list = PyList_New(0);
    for (const port_info &p : ports) {
        PyObject *item = list ? port_object(p) : NULL;
        // A failure at any step clears list, and the NULL returned carries the exception already
        // set. PyList_Append takes its own reference, so item is released either way.
        if (item == NULL || PyList_Append(list, item) < 0)
            Py_CLEAR(list);
        Py_XDECREF(item);
        if (list == NULL)
            break;
    }
    return list;
}

// The function object keeps a pointer to this record, so it must have static storage. The text up
// to the -- line is read by Python as the signature, not shown as part of __doc__.
PyMethodDef ports_method = {
    "ports", framelink_ports, METH_VARARGS,
    "ports($module, /, *paths)\n--\n\n"
    "This machine's serial ports, as a list of PortInfo in name order:\n"
    "ttyUSB and ttyACM with a driver, and ttyS with a UART behind it, each\n"
    "with what sysfs knows of it (the USB ids, product, manufacturer,\n"
    "serial number and interface, the /dev/serial/by-id name), then each\n"
    "terminal in paths (a pseudo-terminal as kind \"pty\", with the device a\n"
    "link leads to as target).  OSError (errno ENOENT, ENOTTY, ...) for a\n"
    "path that is missing or no terminal.  The same listing as the shell's\n"
    "`framelink ports --json PATH...`."};

} // namespace

int pyports_add(PyObject *module)
{
    if (port_type == NULL && (port_type = PyStructSequence_NewType(&port_desc)) == NULL)
        return -1;
    // PyModule_AddObject takes over a reference on success alone. The extra one goes to the
    // module, leaving port_type's own, and has to be dropped by hand on failure.
    Py_INCREF(port_type);
    if (PyModule_AddObject(module, "PortInfo", reinterpret_cast<PyObject *>(port_type)) < 0) {
        Py_DECREF(port_type);
        return -1;
    }
    PyObject *name = PyUnicode_FromString("framelink");
    // The new function holds its own references to module and name, so name can be released
    // straight away, whether or not the call succeeded.
    PyObject *function = name ? PyCFunction_NewEx(&ports_method, module, name) : NULL;
    Py_XDECREF(name);
    if (function == NULL || PyModule_AddObject(module, "ports", function) < 0) {
        Py_XDECREF(function);
        return -1;
    }
    return 0;
}
