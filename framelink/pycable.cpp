// pycable.cpp -- the cable for Python (see pycable.h): framelink.Damage,
// the rates; framelink.cable(damage=None, *, seed=None, dir=None), which
// makes a Cable; the Cable, a context manager with the paths a and b and
// its counters in stats (a CableStats).
#include "pycable.h"

#include <structmember.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cable.h"

namespace {

// ------------------------------------------------------------------ Damage

struct DamageObject {
    // The head must come first, as Python and the casts below reach the object through a pointer
    // to it. damage is written once, in Damage_new, and Python code can't change it after that.
    PyObject_HEAD
    cable_damage damage;
};

PyTypeObject damage_type; // filled in by pycable_add

// The rates are checked before anything is allocated, so no Damage with invalid rates comes to
// exist. A rate that isn't passed keeps the value cable_damage starts with. A new field has to be
// added here, in Damage_repr, Damage_richcompare and damage_members.
PyObject *Damage_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"flip", "lose", "repeat", "cut", "garbage", "both_ways", NULL};
    cable_damage d;
    // The "p" format writes a whole int, so it can't be pointed at the bool field directly.
    int both_ways = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|dddddp:Damage", const_cast<char **>(keywords), &d.flip,
                                     &d.lose, &d.repeat, &d.cut, &d.garbage, &both_ways))
        return NULL;
    d.both_ways = both_ways != 0;
    if (!cable_damage_valid(d)) {
        PyErr_SetString(PyExc_ValueError, "each rate must be from 0 to 1, and together at most 1");
        return NULL;
    }
    // On failure tp_alloc has already set the exception, and NULL is passed on.
    auto *self = reinterpret_cast<DamageObject *>(type->tp_alloc(type, 0));
    if (self != NULL)
        self->damage = d;
    return reinterpret_cast<PyObject *>(self);
}

PyObject *Damage_repr(PyObject *obj)
{
    const cable_damage &d = reinterpret_cast<DamageObject *>(obj)->damage;
    // PyUnicode_FromFormat has no format for a double, so each rate becomes a Python float and is
    // written by %R, whose digits read back as the same value.
    PyObject *rates[5] = {PyFloat_FromDouble(d.flip), PyFloat_FromDouble(d.lose), PyFloat_FromDouble(d.repeat),
                          PyFloat_FromDouble(d.cut), PyFloat_FromDouble(d.garbage)};
    PyObject *text = NULL;
    // If a float couldn't be made, text stays NULL with the exception set, and Py_XDECREF below
    // skips the missing ones.
    if (rates[0] && rates[1] && rates[2] && rates[3] && rates[4])
        text = PyUnicode_FromFormat("framelink.Damage(flip=%R, lose=%R, repeat=%R, cut=%R, garbage=%R, both_ways=%s)",
                                    rates[0], rates[1], rates[2], rates[3], rates[4],
                                    d.both_ways ? "True" : "False");
    for (PyObject *r : rates)
        Py_XDECREF(r);
    return text;
}

PyObject *Damage_richcompare(PyObject *a, PyObject *b, int op)
{
    // For an ordering or another type, NotImplemented lets Python try the other operand; == then
    // ends as False and < as a TypeError. Only b needs the check, since Python calls this slot
    // with its own type as a.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, &damage_type))
        Py_RETURN_NOTIMPLEMENTED;
    const cable_damage &x = reinterpret_cast<DamageObject *>(a)->damage;
    const cable_damage &y = reinterpret_cast<DamageObject *>(b)->damage;
    const bool same = x.flip == y.flip && x.lose == y.lose && x.repeat == y.repeat && x.cut == y.cut &&
                      x.garbage == y.garbage && x.both_ways == y.both_ways;
    // Turns the result round for !=: two different Damages under Py_NE compare false with false,
    // which gives True.
    return PyBool_FromLong(same == (op == Py_EQ));
}

// Damage.apply(data, seed, *, first_frame=0, b_to_a=False) -> bytes
PyObject *Damage_apply(PyObject *obj, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"data", "seed", "first_frame", "b_to_a", NULL};
    Py_buffer data;
    unsigned long long seed = 0, first = 0;
    int b_to_a = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*K|$Kp:apply", const_cast<char **>(keywords), &data, &seed,
                                     &first, &b_to_a))
        return NULL;
    // A fresh line for each call: nothing carries over from one apply to the next, so equal
    // arguments give equal bytes.
    damage_line line;
    damage_line_init(&line, reinterpret_cast<DamageObject *>(obj)->damage, seed, b_to_a ? 1 : 0);
    // Set after the init, which prepares the line, and before the feed, so that counting starts
    // from first_frame.
    line.frames = first;
    std::vector<uint8_t> out;
    // No Python call may be made until the lock is taken again. The buffer view in data is held
    // throughout, which keeps a bytearray from being resized meanwhile. The room reserved is an
    // eighth more than the input, 900 bytes for 800; out still grows if that is not enough.
    Py_BEGIN_ALLOW_THREADS
    out.reserve(static_cast<size_t>(data.len) + static_cast<size_t>(data.len) / 8);
    damage_line_feed(&line, {static_cast<const uint8_t *>(data.buf), static_cast<size_t>(data.len)}, &out);
    damage_line_release(&line, &out);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    // The bytes object gets its own copy, as out goes away on return.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

// Damage_apply takes three arguments where PyCFunction has two; METH_KEYWORDS makes Python call it
// with three, and the step through void (*)(void) keeps the compiler from warning about the cast.
// The docstring's first line, up to the "--", becomes the signature that inspect shows.
PyMethodDef damage_methods[] = {
    {"apply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Damage_apply)),
     METH_VARARGS | METH_KEYWORDS,
     "apply($self, /, data, seed, *, first_frame=0, b_to_a=False)\n--\n\n"
     "What a cable with this damage and seed passes on for data, written\n"
     "whole at a (at b with b_to_a), as the stream from its first_frame-th\n"
     "frame on; data starts outside a frame.  The same bytes the cable gives."},
    {NULL, NULL, 0, NULL},
};

// Python reads these straight from the struct by offset, so each type code must match the C++
// field. READONLY keeps a Damage as Damage_new checked it.
PyMemberDef damage_members[] = {
    {"flip", T_DOUBLE, offsetof(DamageObject, damage.flip), READONLY, "share of frames with one bit turned over"},
    {"lose", T_DOUBLE, offsetof(DamageObject, damage.lose), READONLY, "share of frames not passed on"},
    {"repeat", T_DOUBLE, offsetof(DamageObject, damage.repeat), READONLY, "share of frames passed on twice"},
    {"cut", T_DOUBLE, offsetof(DamageObject, damage.cut), READONLY, "share of frames cut short"},
    {"garbage", T_DOUBLE, offsetof(DamageObject, damage.garbage), READONLY,
     "share of frames given 1 to 400 bytes of noise before them"},
    {"both_ways", T_BOOL, offsetof(DamageObject, damage.both_ways), READONLY,
     "damage b -> a too (else only a -> b)"},
    {NULL, 0, 0, 0, NULL},
};

// --------------------------------------------------------------- CableStats

PyStructSequence_Field stats_fields[cable_counter_count + 1];
// The fields are still empty here: pycable_add fills them from cable_counter_table before the type
// is made. The array has one entry more than there are counters, for the NULL that ends it. The
// last number makes every counter reachable by index as well as by name.
PyStructSequence_Desc stats_desc = {
    "framelink.CableStats",
    "What a cable did, as cable.stats gives it: a snapshot, read-only.",
    stats_fields,
    cable_counter_count,
};
PyTypeObject stats_type;

PyObject *stats_object(const cable_stats &s)
{
    PyObject *record = PyStructSequence_New(&stats_type);
    if (record == NULL)
        return NULL;
    for (int i = 0; i < cable_counter_count; ++i) {
        // value is a pointer to a member of cable_stats. The field names come from the same table
        // in the same order, so entry i has the name and the number of one counter.
        PyObject *n = PyLong_FromUnsignedLongLong(s.*cable_counter_table[i].value);
        if (n == NULL) {
            // Dropping a half-filled record is fine: PyStructSequence_New leaves the unset items
            // NULL.
            Py_DECREF(record);
            return NULL;
        }
        // The record takes over the reference to n, so there is no Py_DECREF for it.
        PyStructSequence_SET_ITEM(record, i, n);
    }
    return record;
}

// -------------------------------------------------------------------- Cable

struct CableObject {
    // The object owns the cable and holds a reference to damage, a and b until Cable_dealloc. Of
    // its fields only cable and last change after make_cable, both in close_cable.
    PyObject_HEAD
    framelink_cable *cable; // NULL once closed
    PyObject *damage;       // a Damage, or None
    PyObject *a, *b;        // str
    unsigned long long seed;
    cable_stats last;       // the counters when it closed
};

PyTypeObject cable_type; // filled in by pycable_add

// The one way a Cable's relay is stopped, shared by close(), __exit__ and the dealloc; a second
// call finds NULL and returns.
void close_cable(CableObject *self)
{
    framelink_cable *c = self->cable;
    if (c == NULL)
        return;
    // Cleared while the interpreter lock is still held: once it is released, another thread may
    // call close() too, and must find NULL rather than close c a second time.
    self->cable = NULL;
    // Other Python threads can run while the cable closes. The counters are read first, because c
    // can't be used after cable_close; stats is answered from last from then on.
    Py_BEGIN_ALLOW_THREADS
    cable_read_stats(c, &self->last);
    cable_close(c);
    Py_END_ALLOW_THREADS
}

void Cable_dealloc(PyObject *obj)
{
    auto *self = reinterpret_cast<CableObject *>(obj);
    // An object that make_cable gave up on, with a or b NULL, gets no warning: the caller never
    // had it, and there are no two paths to name.
    if (self->cable != NULL && self->a != NULL && self->b != NULL) {
        // As a file left open: a ResourceWarning, then the close.
        PyObject *type, *value, *traceback;
        // A dealloc can run while an exception is on its way, so that one is put aside for the
        // warning and restored after it.
        PyErr_Fetch(&type, &value, &traceback);
        // The source is NULL because the object is being freed and the warning must not keep a
        // reference to it. With warnings turned into errors this fails, and as a dealloc can't
        // raise, the error is only reported.
        if (PyErr_ResourceWarning(NULL, 1, "unclosed framelink.Cable %U %U", self->a, self->b) < 0)
            PyErr_WriteUnraisable(obj);
        PyErr_Restore(type, value, traceback);
    }
    // Does nothing if the cable was closed before; otherwise the relay stops here, before the
    // memory goes.
    close_cable(self);
    // X because a or b can be NULL after a failed make_cable.
    Py_XDECREF(self->damage);
    Py_XDECREF(self->a);
    Py_XDECREF(self->b);
    // pycable_add sets no tp_free; PyType_Ready takes it over from object, and it matches
    // PyObject_New.
    Py_TYPE(obj)->tp_free(obj);
}

PyObject *Cable_close(PyObject *obj, PyObject *)
{
    close_cable(reinterpret_cast<CableObject *>(obj));
    Py_RETURN_NONE;
}

PyObject *Cable_enter(PyObject *obj, PyObject *)
{
    // The with statement gets a reference of its own to the same object.
    Py_INCREF(obj);
    return obj;
}

PyObject *Cable_exit(PyObject *obj, PyObject *)
{
    // A cable already closed inside the with block is no error here. False lets an exception from
    // the block go on to the caller.
    close_cable(reinterpret_cast<CableObject *>(obj));
    Py_RETURN_FALSE;
}

PyObject *Cable_repr(PyObject *obj)
{
    auto *self = reinterpret_cast<CableObject *>(obj);
    // The paths are kept after closing, so the text can still name them, though the links are
    // gone.
    if (self->cable == NULL)
        return PyUnicode_FromFormat("<framelink.Cable %U %U, closed>", self->a, self->b);
    return PyUnicode_FromFormat("<framelink.Cable %U %U, seed %llu>", self->a, self->b, self->seed);
}

PyObject *Cable_get_a(PyObject *obj, void *)
{
    // A getter must return a new reference; the object keeps its own until the dealloc, so a and b
    // can be read after close() too.
    PyObject *a = reinterpret_cast<CableObject *>(obj)->a;
    Py_INCREF(a);
    return a;
}

PyObject *Cable_get_b(PyObject *obj, void *)
{
    PyObject *b = reinterpret_cast<CableObject *>(obj)->b;
    Py_INCREF(b);
    return b;
}

PyObject *Cable_get_damage(PyObject *obj, void *)
{
    // With no damage this is None itself, which is counted like any other object.
    PyObject *d = reinterpret_cast<CableObject *>(obj)->damage;
    Py_INCREF(d);
    return d;
}

PyObject *Cable_get_seed(PyObject *obj, void *)
{
    return PyLong_FromUnsignedLongLong(reinterpret_cast<CableObject *>(obj)->seed);
}

PyObject *Cable_get_closed(PyObject *obj, void *)
{
    // Derived from the pointer, so there is no flag to keep in step. It is already True while
    // another thread is still inside the close.
    return PyBool_FromLong(reinterpret_cast<CableObject *>(obj)->cable == NULL);
}

PyObject *Cable_get_stats(PyObject *obj, void *)
{
    auto *self = reinterpret_cast<CableObject *>(obj);
    // last holds zeros until close_cable fills it, so an open cable is read afresh. The
    // interpreter lock is held from the test to the read, so close_cable can't clear the pointer
    // and close the cable in between.
    cable_stats s = self->last;
    if (self->cable != NULL)
        cable_read_stats(self->cable, &s);
    return stats_object(s);
}

PyMethodDef cable_methods[] = {
    {"close", Cable_close, METH_NOARGS,
     "close($self, /)\n--\n\n"
     "Stops the relay and removes the paths; a program with an end open sees\n"
     "the line hang up.  Closing again does nothing."},
    {"__enter__", Cable_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", Cable_exit, METH_VARARGS,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\nClose the cable."},
    {NULL, NULL, 0, NULL},
};

// The NULL after each getter is the missing setter: assigning to one of these raises
// AttributeError.
PyGetSetDef cable_getset[] = {
    {"a", Cable_get_a, NULL, "The path of one end (a symlink to a pseudo-terminal).", NULL},
    {"b", Cable_get_b, NULL, "The path of the other end.", NULL},
    {"damage", Cable_get_damage, NULL, "The Damage the cable does, or None for a clean one.", NULL},
    {"seed", Cable_get_seed, NULL, "The seed every draw is made from: pass it again to repeat a run.", NULL},
    {"closed", Cable_get_closed, NULL, "True once close() has run.", NULL},
    {"stats", Cable_get_stats, NULL, "A snapshot of what the cable did (CableStats).", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

// cable(damage=None, *, seed=None, dir=None) -> Cable
PyObject *make_cable(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"damage", "seed", "dir", NULL};
    // These are borrowed references; only damage is kept beyond this call, and gets its Py_INCREF
    // below.
    PyObject *damage = Py_None, *seed_obj = Py_None, *dir_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$OO:cable", const_cast<char **>(keywords), &damage,
                                     &seed_obj, &dir_obj))
        return NULL;
    cable_options o;
    if (damage != Py_None) {
        // Checked before the cast, which would otherwise read any object's memory as rates. The
        // rates themselves were checked in Damage_new.
        if (!PyObject_TypeCheck(damage, &damage_type)) {
            PyErr_SetString(PyExc_TypeError, "damage must be a framelink.Damage or None");
            return NULL;
        }
        o.damage = reinterpret_cast<DamageObject *>(damage)->damage;
    }
    if (seed_obj == Py_None) {
        uint64_t drawn = 0;
        // Fewer than the 8 bytes asked for counts as failure too.
        if (getrandom(&drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn))
            return PyErr_SetFromErrno(PyExc_OSError);
        o.seed = drawn;
    } else {
        // A float is refused, not rounded. A bool passes, being an int in Python: True is seed 1.
        if (!PyLong_Check(seed_obj)) {
            PyErr_SetString(PyExc_TypeError, "seed must be an int or None");
            return NULL;
        }
        const unsigned long long s = PyLong_AsUnsignedLongLong(seed_obj);
        // All ones is both the error mark and a valid seed, so only PyErr_Occurred tells them
        // apart: 2**64 - 1 is accepted, while -1 and 2**64 have set an OverflowError, which the
        // ValueError replaces.
        if (s == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "seed must be from 0 to 2**64 - 1");
            return NULL;
        }
        o.seed = s;
    }
    if (dir_obj != Py_None) {
        PyObject *dir = NULL;
        // Takes str, bytes or a path object, and gives a new bytes object in the file system's
        // encoding, which has to be dropped again.
        if (!PyUnicode_FSConverter(dir_obj, &dir))
            return NULL;
        o.dir = PyBytes_AS_STRING(dir);
        Py_DECREF(dir);
    }
    framelink_cable *c = NULL;
    int err = 0;
    cable_status st;
    // Only the locals c, o, err and st are used in here, no Python objects.
    Py_BEGIN_ALLOW_THREADS
    st = cable_open(&c, &o, &err);
    Py_END_ALLOW_THREADS
    if (st != cable_ok) {
        // An open that fails without an error number is reported as EIO, so the OSError always has
        // one. With a dir given, the exception also carries it as its filename.
        errno = err != 0 ? err : EIO;
        if (dir_obj != Py_None)
            return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dir_obj);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    // PyObject_New leaves the fields after the head unset, so each must be given a value before
    // the object can be dropped: Cable_dealloc reads them.
    auto *self = PyObject_New(CableObject, &cable_type);
    // No object owns c yet, so it has to be closed here by hand.
    if (self == NULL) {
        Py_BEGIN_ALLOW_THREADS
        cable_close(c);
        Py_END_ALLOW_THREADS
        return NULL;
    }
    // From here on the object owns c, and dropping the object closes it.
    self->cable = c;
    self->seed = o.seed;
    self->last = cable_stats{};
    Py_INCREF(damage);
    self->damage = damage;
    // Both are set before either is tested, so that Cable_dealloc finds a string or NULL in each.
    self->a = PyUnicode_DecodeFSDefault(cable_path(c, 0));
    self->b = PyUnicode_DecodeFSDefault(cable_path(c, 1));
    if (self->a == NULL || self->b == NULL) {
        // The last reference: Cable_dealloc closes the cable and frees what was set, and the
        // exception from the failed decoding stays for the caller.
        Py_DECREF(self);
        return NULL;
    }
    return reinterpret_cast<PyObject *>(self);
}

// The cast is the one explained at damage_methods.
PyMethodDef module_functions[] = {
    {"cable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(make_cable)),
     METH_VARARGS | METH_KEYWORDS,
     "cable(damage=None, *, seed=None, dir=None)\n--\n\n"
     "A virtual null-modem cable: two pseudo-terminals at the paths a and b,\n"
     "with a relay between them on a thread of its own.  damage (a Damage)\n"
     "damages the frames it finds on the way; every draw comes from seed\n"
     "(drawn at random when None; cable.seed tells it) and the frame's place\n"
     "in the stream, so the same bytes and seed give the same line.  The\n"
     "paths are symlinks in a private folder (or in dir, which must exist),\n"
     "removed by close().  Use it as a context manager."},
    {NULL, NULL, 0, NULL},
};

} // namespace

// Returns 0, or -1 with an exception set. The order matters: the type slots and the counter fields
// are filled first, then the types are made ready, and only then does the module get them.
int pycable_add(PyObject *module)
{
    damage_type.tp_name = "framelink.Damage";
    damage_type.tp_basicsize = sizeof(DamageObject);
    // Without Py_TPFLAGS_BASETYPE neither Damage nor Cable can be subclassed, so their memory
    // layout is always the struct above.
    damage_type.tp_flags = Py_TPFLAGS_DEFAULT;
    damage_type.tp_doc =
        "Damage(flip=0.0, lose=0.0, repeat=0.0, cut=0.0, garbage=0.0, both_ways=True)\n--\n\n"
        "What a cable does to the frames it finds on the line: each rate is the\n"
        "share of frames given that kind of damage, one kind a frame.  flip turns\n"
        "one bit over (the frame fails its CRC), lose drops the frame, repeat\n"
        "sends it twice, cut sends only its first 2 to 239 bytes, garbage puts 1\n"
        "to 400 random bytes before it (one noise in four with a false header).\n"
        "Bytes outside frames pass untouched.  With both_ways False only a -> b\n"
        "is damaged.";
    damage_type.tp_new = Damage_new;
    damage_type.tp_repr = Damage_repr;
    // With this set and no tp_hash, Damage objects can't be hashed, so they can't be dict keys or
    // set members.
    damage_type.tp_richcompare = Damage_richcompare;
    damage_type.tp_members = damage_members;
    damage_type.tp_methods = damage_methods;

    // No tp_new is set, and a static type right below object doesn't inherit one: calling
    // framelink.Cable() raises TypeError, and make_cable stays the only way to get a Cable.
    cable_type.tp_name = "framelink.Cable";
    cable_type.tp_basicsize = sizeof(CableObject);
    // No garbage collector support is needed: a Cable refers only to two strings and a Damage or
    // None, none of which can refer back to it.
    cable_type.tp_flags = Py_TPFLAGS_DEFAULT;
    cable_type.tp_doc = "A virtual null-modem cable, made by framelink.cable().";
    cable_type.tp_dealloc = Cable_dealloc;
    cable_type.tp_repr = Cable_repr;
    cable_type.tp_methods = cable_methods;
    cable_type.tp_getset = cable_getset;

    // Must run before PyStructSequence_InitType2, which reads the fields through stats_desc.
    for (int i = 0; i < cable_counter_count; ++i)
        stats_fields[i] = {cable_counter_table[i].name, cable_counter_table[i].doc};
    // The NULL name is how Python finds the end of the fields.
    stats_fields[cable_counter_count] = {NULL, NULL};

    // damage_type must be ready before make_cable or Damage_richcompare checks an object against
    // it.
    if (PyType_Ready(&damage_type) < 0 || PyType_Ready(&cable_type) < 0 ||
        PyStructSequence_InitType2(&stats_type, &stats_desc) < 0)
        return -1;
    struct {
        const char *name;
        PyTypeObject *type;
    } types[] = {{"Damage", &damage_type}, {"Cable", &cable_type}, {"CableStats", &stats_type}};
    for (const auto &t : types) {
        // PyModule_AddObject takes over a reference only when it succeeds. So one is made for it
        // first, and dropped here again when it fails.
        Py_INCREF(t.type);
        if (PyModule_AddObject(module, t.name, reinterpret_cast<PyObject *>(t.type)) < 0) {
            Py_DECREF(t.type);
            return -1;
        }
    }
    return PyModule_AddFunctions(module, module_functions);
}
