// framelink.wait(links, timeout=None): one thread waiting on many links
// (link_wait_any, link_group.h), with the interpreter lock released while
// it waits.  Called with the interpreter lock held; the links are kept
// alive by the list made from the argument for the whole wait.
#include "pylink.h"
#include "pylink_object.h"
#include "pyoptions.h"

#include <vector>

namespace {

// The wait's links and its answer, handed to the slices of pylink_wait.
struct group_call {
    std::vector<framelink_link *> links;
    std::vector<uint8_t> ready;
};

PyObject *module_wait(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"links", "timeout", NULL};
    PyObject *links_arg, *timeout_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:wait", const_cast<char **>(keywords), &links_arg,
                                     &timeout_arg))
        return NULL;
    double timeout = -1;
    if (timeout_arg != Py_None && !pyoptions_seconds(timeout_arg, "timeout", &timeout))
        return NULL;
    PyObject *seq = PySequence_Fast(links_arg, "links must be an iterable of framelink.Link");
    if (seq == NULL)
        return NULL;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject **items = PySequence_Fast_ITEMS(seq);
    group_call call;
    call.links.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        LinkObject *link = pylink_as_link(items[i]);
        if (link == nullptr) {
            Py_DECREF(seq);
            return PyErr_Format(PyExc_TypeError, "links must be framelink.Link objects, not %.100s",
                                Py_TYPE(items[i])->tp_name);
        }
        if (link->closed || link->link == nullptr) { // as receive() on it answers
            Py_DECREF(seq);
            return pyerrors_closed();
        }
        call.links.push_back(link->link);
    }
    call.ready.assign(n, 0);

    // A link ready now is answered with the interpreter lock held, as
    // receive() answers a queued message: the look only takes each queue
    // lock.
    int result = link_wait_any(call.links, 0, false, call.ready);
    if (result == link_timeout && timeout != 0) {
        static const bool never_closed = false; // a link closed meanwhile is ready
        result = pylink_wait(timeout, &never_closed, &call, [](void *ctx, int slice, bool on_signal) {
            auto *c = static_cast<group_call *>(ctx);
            return static_cast<int>(link_wait_any(c->links, slice, on_signal, c->ready));
        });
    }
    if (result == link_interrupted) { // a signal handler raised
        Py_DECREF(seq);
        return NULL;
    }
    if (result == link_no_descriptor) { // the wait's epoll set (errno EMFILE, ENFILE or ENOMEM)
        Py_DECREF(seq);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    // The ready links in the order given, each once.
    PyObject *answer = PyList_New(0);
    for (Py_ssize_t i = 0; answer != NULL && i < n; ++i) {
        if (result != link_ok || !call.ready[i])
            continue;
        bool seen = false;
        for (Py_ssize_t j = 0; j < i && !seen; ++j)
            seen = items[j] == items[i] && call.ready[j];
        if (!seen && PyList_Append(answer, items[i]) < 0)
            Py_CLEAR(answer);
    }
    Py_DECREF(seq);
    return answer;
}

PyMethodDef group_methods[] = {
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_wait)), METH_VARARGS | METH_KEYWORDS,
     "wait(links, timeout=None)\n--\n\n"
     "Wait on many links from one thread until one or more are ready.\n\n"
     "links is any iterable of framelink.Link.  A link is ready when its\n"
     "receive() would not wait: a message is queued, or the line is lost\n"
     "(receive() raises), or the link was closed meanwhile.  Returns the\n"
     "ready links as a list, in the order given (a link given twice, once);\n"
     "[] when timeout seconds pass first (None: wait for ever, 0: only\n"
     "look).  No message is taken: receive(0) on each ready link takes it.\n\n"
     "While it waits, this thread reads the lines of the links nobody else\n"
     "is reading, all in one epoll set, so a message costs one wake-up and no\n"
     "thread in between.  The interpreter lock is released meanwhile, and\n"
     "Ctrl-C raises KeyboardInterrupt.  A link that is closed already\n"
     "raises ValueError, as receive() on it does.  Beside receive() on the\n"
     "same links in other threads: each message goes to one receive()."},
    {NULL, NULL, 0, NULL},
};

} // namespace

int pygroup_add(PyObject *module)
{
    return PyModule_AddFunctions(module, group_methods);
}
