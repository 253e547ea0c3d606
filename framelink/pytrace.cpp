// pytrace.cpp -- a Link's trace lines to a logging.Logger or a callable
// (pytrace.h).
#include "pytrace.h"

#include <unistd.h>

#include <new>
#include <string_view>

#include "trace.h"

namespace {

// The channel's deliver function: each line of the batch, without its line
// break, to the handler, on the channel's thread with the interpreter lock
// taken for the batch.
void deliver_to_python(void *ctx, std::string_view lines)
{
    const auto *trace = static_cast<const pytrace *>(ctx);
    const PyGILState_STATE gil = PyGILState_Ensure();
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string_view::npos)
            end = lines.size();
        size_t stop = end;
        if (stop > start && lines[stop - 1] == '\r') // "Received frame: seq=%d, len=%d\r\n"
            --stop;
        PyObject *line = PyUnicode_DecodeUTF8(lines.data() + start, static_cast<Py_ssize_t>(stop - start), "replace");
        PyObject *result = line == NULL ? NULL
                           : trace->logger ? PyObject_CallFunction(trace->handler, "sO", "%s", line)
                                           : PyObject_CallFunctionObjArgs(trace->handler, line, NULL);
        if (result == NULL)
            PyErr_WriteUnraisable(trace->handler);
        Py_XDECREF(result);
        Py_XDECREF(line);
        start = end + 1;
    }
    PyGILState_Release(gil);
}

// True when value is a logging.Logger; logging not imported means it can't be.
int is_logger(PyObject *value)
{
    PyObject *modules = PyImport_GetModuleDict(); // borrowed
    PyObject *logging = PyDict_GetItemString(modules, "logging"); // borrowed
    if (logging == NULL)
        return 0;
    PyObject *logger_class = PyObject_GetAttrString(logging, "Logger");
    if (logger_class == NULL)
        return -1;
    const int answer = PyObject_IsInstance(value, logger_class);
    Py_DECREF(logger_class);
    return answer;
}

} // namespace

bool pytrace_option(PyObject *value, link_options *options, pytrace **out)
{
    *out = nullptr;
    if (value == NULL)
        return true;
    const int logger = PyBool_Check(value) ? 0 : is_logger(value);
    if (logger < 0)
        return false;
    if (logger == 0 && (PyBool_Check(value) || !PyCallable_Check(value))) {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0)
            return false;
        options->trace = truth != 0;
        return true;
    }
    PyObject *handler = logger ? PyObject_GetAttrString(value, "debug") : (Py_INCREF(value), value);
    if (handler == NULL)
        return false;
    auto *trace = new (std::nothrow) pytrace;
    if (trace == nullptr) {
        Py_DECREF(handler);
        PyErr_NoMemory();
        return false;
    }
    trace->handler = handler;
    trace->logger = logger != 0;
    trace->channel = trace_channel_create(deliver_to_python, trace);
    if (trace->channel == nullptr) {
        pytrace_free(trace);
        PyErr_SetString(PyExc_RuntimeError, "Failed to start the trace thread");
        return false;
    }
    options->trace = true;
    *out = trace;
    return true;
}

void pytrace_attach(pytrace *trace, framelink_link *link)
{
    if (trace != nullptr)
        link_set_trace_channel(link, trace->channel);
}

void pytrace_close(pytrace *trace)
{
    if (trace == nullptr || trace->channel == nullptr)
        return;
    trace_channel *channel = trace->channel;
    Py_BEGIN_ALLOW_THREADS
    trace_channel_close(channel);
    Py_END_ALLOW_THREADS
}

void pytrace_free(pytrace *trace)
{
    if (trace == nullptr)
        return;
    pytrace_close(trace);
    const bool in_handler = trace_channel_is_current(trace->channel);
    trace_channel_destroy(trace->channel); // in a forked child: left as it is
    if (in_handler) // the handler dropped its own link: deliver still uses trace and the handler
        return;
    Py_XDECREF(trace->handler);
    delete trace;
}
