/*
 * casefold._casefold: the Python module's compiled core, a thin skin over
 * casefold.h. Every byte it folds goes through casefold_fold_copy (onto
 * itself, in place), every mask through casefold_protected, and a Stream
 * pickles as casefold_stream_save writes it; this file only takes buffers
 * from Python, gives the GIL back while a long fold runs, and keeps a
 * Stream's state safe when threads share it. Besides, it opens and names
 * fold_file's files, each in one step that no KeyboardInterrupt can split.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "casefold.h"

/* Below this size a fold takes less time than giving the GIL away and
   taking it back again, which may mean waiting for another thread's turn. */
#define GIL_RELEASE_MIN_SIZE ((Py_ssize_t)64 * 1024)

/* The pickled form of a Stream: this tag, then the library's saved form of
   the stream. The 1.1 module wrote 1 and the stream's words. */
#define STREAM_STATE_FORMAT 2

/* The exception being raised, taken out of the interpreter (NULL when none
   is), and put back: the one-object API where the interpreter has it, the
   type-value-traceback one (deprecated since 3.12) where it does not. */
static PyObject *take_raised(void) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == NULL) {
        return NULL;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != NULL && traceback != NULL) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

static void put_back_raised(PyObject *error) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error);
#else
    if (error == NULL) {
        return;
    }
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(error)), error, PyException_GetTraceback(error));
#endif
}

/* Replaces the exception being raised by a new `type` with `message`, the
   first kept as its cause, so that what the buffer's owner said is still
   shown. */
static void rewrite_error(PyObject *type, const char *message) {
    PyObject *cause = take_raised();
    PyErr_SetString(type, message);
    PyObject *error = take_raised();
    if (error != NULL && cause != NULL) {
        PyException_SetContext(error, Py_NewRef(cause));
        PyException_SetCause(error, cause); /* takes the last reference */
        cause = NULL;
    }
    Py_XDECREF(cause);
    put_back_raised(error);
}

/* What stands in the way of a C-contiguous (and, with `writable`, writable)
   view of `data`, when the owner refused one: "read-only", "not contiguous",
   or NULL when the owner's own error is the one to pass on (a released
   memoryview, a closed mmap, ...). Asks with the exception kept aside. */
static const char *buffer_refusal(PyObject *data, int writable) {
    PyObject *raised = take_raised();
    const char *refusal = NULL;
    Py_buffer probe;
    if (PyObject_GetBuffer(data, &probe, PyBUF_FULL_RO) == 0) {
        if (writable && probe.readonly) {
            refusal = "read-only";
        } else if (!PyBuffer_IsContiguous(&probe, 'C')) {
            refusal = "not contiguous";
        }
        PyBuffer_Release(&probe);
    } else {
        PyErr_Clear();
    }
    put_back_raised(raised);
    return refusal;
}

/* Takes a read-only view of `data` for `function`, with errors that say
   what to pass instead. Returns 0 with `view` filled, or -1 with an
   exception set. */
static int get_readable(PyObject *data, Py_buffer *view, const char *function) {
    if (PyUnicode_Check(data)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() folds bytes, not str: encode the text first, e.g. text.encode(\"utf-8\")", function);
        return -1;
    }
    if (!PyObject_CheckBuffer(data)) {
        PyErr_Format(PyExc_TypeError, "%s() needs a bytes-like object (bytes, bytearray, memoryview, ...), not %.200s",
                     function, Py_TYPE(data)->tp_name);
        return -1;
    }
    if (PyObject_GetBuffer(data, view, PyBUF_C_CONTIGUOUS) < 0) {
        if (buffer_refusal(data, 0) != NULL) {
            char message[400];
            PyOS_snprintf(message, sizeof message,
                          "%s() needs a C-contiguous buffer; this %.200s is not: copy it first, e.g. with bytes(...) "
                          "or numpy.ascontiguousarray(...)",
                          function, Py_TYPE(data)->tp_name);
            rewrite_error(PyExc_BufferError, message);
        }
        return -1;
    }
    return 0;
}

/* The same for a buffer to fold in place, which must be writable. */
static int get_writable(PyObject *buffer, Py_buffer *view, const char *function) {
    if (PyUnicode_Check(buffer) || PyBytes_Check(buffer)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() needs a writable buffer (bytearray, memoryview of one, mmap, numpy array, ...); "
                     "%.200s is read-only: use fold() for a folded copy",
                     function, Py_TYPE(buffer)->tp_name);
        return -1;
    }
    if (!PyObject_CheckBuffer(buffer)) {
        PyErr_Format(PyExc_TypeError, "%s() needs a writable bytes-like object (bytearray, memoryview, ...), not %.200s",
                     function, Py_TYPE(buffer)->tp_name);
        return -1;
    }
    if (PyObject_GetBuffer(buffer, view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) {
        const char *refusal = buffer_refusal(buffer, 1);
        if (refusal != NULL) {
            char message[400];
            PyOS_snprintf(message, sizeof message,
                          "%s() needs a writable, C-contiguous buffer; this %.200s is %s",
                          function, Py_TYPE(buffer)->tp_name, refusal);
            rewrite_error(PyExc_BufferError, message);
        }
        return -1;
    }
    return 0;
}

/* What a call does with its piece: fold it into a new bytes object, fold it
   where it lies, or mark which of its bytes are protected. */
typedef enum { FOLD_COPY, FOLD_IN_PLACE, MARK } piece_job;

/* Runs `job` over `size` bytes from `in` to `out` on `stream`. */
static void run_job(piece_job job, casefold_stream *stream, const void *in, void *out, Py_ssize_t size) {
    if (job == MARK) {
        casefold_protected(stream, (const char *)in, (unsigned char *)out, (size_t)size);
    } else {
        /* In place is `in == out`, which casefold_fold_copy takes as casefold_fold. */
        casefold_fold_copy(stream, (const char *)in, (char *)out, (size_t)size);
    }
}

typedef struct {
    PyObject_HEAD
    casefold_stream stream;
    /* Held while a fold or a copy reads or changes `stream`, so that
       threads sharing one Stream take turns instead of racing. */
    PyThread_type_lock lock;
} stream_object;

/* Takes the stream's lock; waits without the GIL if another thread holds
   it, so that thread can finish. */
static void lock_stream(stream_object *self) {
    if (!PyThread_acquire_lock(self->lock, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(self->lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
}

static void unlock_stream(stream_object *self) { PyThread_release_lock(self->lock); }

/* Every fold and mark of the module and of a Stream: takes `data` as `job`
   needs it (writable for FOLD_IN_PLACE), runs the library over it on
   `owner`'s stream (taking turns with other threads), or on a fresh one
   when `owner` is NULL, and gives the GIL back for long pieces. Returns the
   new bytes, None for a fold in place, or NULL with an exception set. */
static PyObject *do_piece(stream_object *owner, PyObject *data, piece_job job, const char *function) {
    Py_buffer view;
    if ((job == FOLD_IN_PLACE ? get_writable(data, &view, function) : get_readable(data, &view, function)) < 0) {
        return NULL;
    }
    PyObject *result = job == FOLD_IN_PLACE ? Py_NewRef(Py_None) : PyBytes_FromStringAndSize(NULL, view.len);
    if (result != NULL) {
        void *out = job == FOLD_IN_PLACE ? view.buf : (void *)PyBytes_AS_STRING(result);
        casefold_stream fresh = CASEFOLD_STREAM_INIT;
        casefold_stream *stream = &fresh;
        if (owner != NULL) {
            lock_stream(owner);
            stream = &owner->stream;
        }
        if (view.len >= GIL_RELEASE_MIN_SIZE) {
            Py_BEGIN_ALLOW_THREADS
            run_job(job, stream, view.buf, out, view.len);
            Py_END_ALLOW_THREADS
        } else {
            run_job(job, stream, view.buf, out, view.len);
        }
        if (owner != NULL) {
            unlock_stream(owner);
        }
    }
    PyBuffer_Release(&view);
    return result;
}

/* ---- module functions ---------------------------------------------------- */

PyDoc_STRVAR(fold_doc,
             "fold($module, data, /)\n"
             "--\n"
             "\n"
             "Return `data` folded as one whole stream: upper-case ASCII letters become\n"
             "lower case, except in comments (from '%' to the end of the chunk), quoted\n"
             "spans and escape pairs ('!' and the byte after it). `data` is any\n"
             "C-contiguous bytes-like object (bytes, bytearray, memoryview, array.array,\n"
             "mmap, a numpy array); it is read once and left as it is.");

static PyObject *module_fold(PyObject *module, PyObject *data) {
    (void)module;
    return do_piece(NULL, data, FOLD_COPY, "fold");
}

PyDoc_STRVAR(fold_inplace_doc,
             "fold_inplace($module, buffer, /)\n"
             "--\n"
             "\n"
             "Fold `buffer` in place, as one whole stream: the same bytes fold() returns.\n"
             "`buffer` must be writable and C-contiguous (bytearray, a memoryview of one,\n"
             "a writable mmap, a numpy array, ...).");

static PyObject *module_fold_inplace(PyObject *module, PyObject *buffer) {
    (void)module;
    return do_piece(NULL, buffer, FOLD_IN_PLACE, "fold_inplace");
}

PyDoc_STRVAR(protected_doc,
             "protected($module, data, /)\n"
             "--\n"
             "\n"
             "Return which bytes of `data` folding leaves alone because they are\n"
             "protected: bytes as long as `data`, 1 where its byte is in a comment, a\n"
             "quoted span or an escape pair (the marks that open and close them\n"
             "included), 0 elsewhere. `data` is taken as fold() takes it, as one whole\n"
             "stream.");

static PyObject *module_protected(PyObject *module, PyObject *data) {
    (void)module;
    return do_piece(NULL, data, MARK, "protected");
}

PyDoc_STRVAR(kernel_doc,
             "kernel($module, /)\n"
             "--\n"
             "\n"
             "The name of the kernel that folds on this CPU (\"avx2\", \"neon\", \"scalar\",\n"
             "...), chosen once by the library; for diagnostics.");

static PyObject *module_kernel(PyObject *module, PyObject *unused) {
    (void)module;
    (void)unused;
    return PyUnicode_FromString(casefold_kernel());
}

/* ---- Stream ------------------------------------------------------------- */

static PyObject *stream_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if ((args != NULL && PyTuple_GET_SIZE(args) != 0) || (kwargs != NULL && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "Stream() takes no arguments");
        return NULL;
    }
    stream_object *self = (stream_object *)type->tp_alloc(type, 0);
    if (self == NULL) {
        return NULL;
    }
    casefold_stream_init(&self->stream);
    self->lock = PyThread_allocate_lock();
    if (self->lock == NULL) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return (PyObject *)self;
}

static void stream_dealloc(stream_object *self) {
    if (self->lock != NULL) {
        PyThread_free_lock(self->lock);
    }
    Py_TYPE(self)->tp_free((PyObject *)self);
}

PyDoc_STRVAR(stream_fold_doc,
             "fold($self, data, /)\n"
             "--\n"
             "\n"
             "Return the next piece of the stream, `data`, folded. Pieces may be cut\n"
             "anywhere: together they give the bytes of folding the whole stream at once.");

static PyObject *stream_fold(stream_object *self, PyObject *data) {
    return do_piece(self, data, FOLD_COPY, "Stream.fold");
}

PyDoc_STRVAR(stream_fold_inplace_doc,
             "fold_inplace($self, buffer, /)\n"
             "--\n"
             "\n"
             "Fold the next piece of the stream in place, in the writable, C-contiguous\n"
             "`buffer`.");

static PyObject *stream_fold_inplace(stream_object *self, PyObject *buffer) {
    return do_piece(self, buffer, FOLD_IN_PLACE, "Stream.fold_inplace");
}

PyDoc_STRVAR(stream_protected_doc,
             "protected($self, data, /)\n"
             "--\n"
             "\n"
             "Return the mask of the next piece of the stream, `data`, as the module's\n"
             "protected() gives it (1 for a protected byte, 0 for another), and advance\n"
             "the stream past it as fold() does: the stream may go on folding after.");

static PyObject *stream_protected(stream_object *self, PyObject *data) {
    return do_piece(self, data, MARK, "Stream.protected");
}

static casefold_stream stream_snapshot(stream_object *self) {
    lock_stream(self);
    const casefold_stream copy = self->stream;
    unlock_stream(self);
    return copy;
}

static PyObject *stream_copy(stream_object *self, PyObject *unused) {
    (void)unused;
    stream_object *copy = (stream_object *)stream_new(Py_TYPE(self), NULL, NULL);
    if (copy != NULL) {
        copy->stream = stream_snapshot(self);
    }
    return (PyObject *)copy;
}

static PyObject *stream_deepcopy(stream_object *self, PyObject *memo) {
    (void)memo;
    return stream_copy(self, NULL);
}

/* A Stream pickles as (STREAM_STATE_FORMAT, the library's saved form as
   bytes): the same on any machine and in later versions. */
static PyObject *stream_getstate(stream_object *self, PyObject *unused) {
    (void)unused;
    const casefold_stream copy = stream_snapshot(self);
    unsigned char saved[CASEFOLD_STREAM_SAVED_SIZE];
    casefold_stream_save(&copy, saved);
    return Py_BuildValue("(iy#)", STREAM_STATE_FORMAT, (const char *)saved, (Py_ssize_t)sizeof saved);
}

static PyObject *refuse_state(void) {
    PyErr_SetString(PyExc_ValueError, "not the state of a casefold.Stream");
    return NULL;
}

/* The integer `item` if it is one in [0, limit], else -1 (no exception). */
static long small_word(PyObject *item, long limit) {
    if (!PyLong_Check(item) || PyBool_Check(item)) {
        return -1;
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(item, &overflow);
    if (overflow != 0 || value < 0 || value > limit) {
        PyErr_Clear();
        return -1;
    }
    return value;
}

/* The scanning bits of the 1.1 module's first word. Its kernels each
   followed their own mark everywhere, so a word may hold more than one: a
   comment decides how the stream goes on over a quote or an escape, and a
   quote over an escape, as the library reads its own words. */
enum { OLD_ESCAPE_NEXT = 1, OLD_IN_QUOTE = 2, OLD_IN_COMMENT = 4 };

/* The one scanning flag of the saved form that the 1.1 word `flags`
   (0 to 7) means. */
static unsigned char flag_of_old_word(long flags) {
    if (flags & OLD_IN_COMMENT) {
        return OLD_IN_COMMENT;
    }
    if (flags & OLD_IN_QUOTE) {
        return OLD_IN_QUOTE;
    }
    return (unsigned char)(flags & OLD_ESCAPE_NEXT);
}

/* The saved form a state tuple gives, into `saved`; 0, or -1 when the tuple
   is none this module writes. Besides its own form it reads the one the
   1.1 module wrote, (1, flags, place in the chunk, 0, 0), whose flags it
   turns into the one state they mean; the library then checks the result
   as it checks its own. */
static int saved_form_of(PyObject *state, unsigned char saved[CASEFOLD_STREAM_SAVED_SIZE]) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) < 1) {
        return -1;
    }
    const long format = small_word(PyTuple_GET_ITEM(state, 0), 255);
    if (format == STREAM_STATE_FORMAT && PyTuple_GET_SIZE(state) == 2) {
        PyObject *form = PyTuple_GET_ITEM(state, 1);
        if (!PyBytes_Check(form) || PyBytes_GET_SIZE(form) != CASEFOLD_STREAM_SAVED_SIZE) {
            return -1;
        }
        memcpy(saved, PyBytes_AS_STRING(form), CASEFOLD_STREAM_SAVED_SIZE);
        return 0;
    }
    if (format == 1 && PyTuple_GET_SIZE(state) == 5) {
        const long flags = small_word(PyTuple_GET_ITEM(state, 1), OLD_ESCAPE_NEXT | OLD_IN_QUOTE | OLD_IN_COMMENT);
        const long place = small_word(PyTuple_GET_ITEM(state, 2), 65535);
        if (flags < 0 || place < 0 || small_word(PyTuple_GET_ITEM(state, 3), 0) != 0 ||
            small_word(PyTuple_GET_ITEM(state, 4), 0) != 0) {
            return -1;
        }
        saved[0] = 1;
        saved[1] = flag_of_old_word(flags);
        saved[2] = (unsigned char)(place & 0xff);
        saved[3] = (unsigned char)(place >> 8);
        return 0;
    }
    return -1;
}

static PyObject *stream_setstate(stream_object *self, PyObject *state) {
    unsigned char saved[CASEFOLD_STREAM_SAVED_SIZE];
    if (saved_form_of(state, saved) < 0) {
        return refuse_state();
    }
    casefold_stream restored = CASEFOLD_STREAM_INIT;
    if (casefold_stream_restore(&restored, saved) != 0) {
        return refuse_state();
    }
    lock_stream(self);
    self->stream = restored;
    unlock_stream(self);
    Py_RETURN_NONE;
}

/* Pickles, with every protocol, as a fresh Stream given the state. */
static PyObject *stream_reduce(stream_object *self, PyObject *unused) {
    PyObject *state = stream_getstate(self, unused);
    if (state == NULL) {
        return NULL;
    }
    return Py_BuildValue("(O()N)", (PyObject *)Py_TYPE(self), state);
}

static PyMethodDef stream_methods[] = {
    {"fold", (PyCFunction)stream_fold, METH_O, stream_fold_doc},
    {"fold_inplace", (PyCFunction)stream_fold_inplace, METH_O, stream_fold_inplace_doc},
    {"protected", (PyCFunction)stream_protected, METH_O, stream_protected_doc},
    {"__copy__", (PyCFunction)stream_copy, METH_NOARGS, "A new Stream that carries on from where this one stands."},
    {"__deepcopy__", (PyCFunction)stream_deepcopy, METH_O, "The same as __copy__: a Stream holds no objects."},
    {"__getstate__", (PyCFunction)stream_getstate, METH_NOARGS, "Where the stream stands, for pickle."},
    {"__setstate__", (PyCFunction)stream_setstate, METH_O, "Carry on from a state __getstate__ gave."},
    {"__reduce__", (PyCFunction)stream_reduce, METH_NOARGS, "How pickle makes the Stream again."},
    {NULL, NULL, 0, NULL},
};

PyDoc_STRVAR(stream_doc,
             "Stream()\n"
             "\n"
             "One stream fed in pieces cut anywhere: fold(), fold_inplace() and\n"
             "protected() carry the scanning state from piece to piece, so the pieces\n"
             "together give the bytes of folding the whole stream at once. A Stream can be copied\n"
             "(copy.copy) and pickled; the copy carries on where the original stood.\n"
             "Threads that share one Stream take turns.");

static PyTypeObject stream_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "casefold.Stream",
    .tp_basicsize = sizeof(stream_object),
    .tp_dealloc = (destructor)stream_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = stream_doc,
    .tp_methods = stream_methods,
    .tp_new = stream_new,
};

/* ---- fold_file's files ------------------------------------------------- */

/* fold_file writes a replacement for its destination into a new file beside
   it. These calls open a file and give it its name, each in one step of C,
   so that no KeyboardInterrupt (which Python raises between two steps of its
   own code) can fall between opening a file and its owner holding it, or
   between naming a file and renaming it over the destination. */

/* The unbuffered binary file object for the descriptor `fd`, which it
   closes; or NULL, with `fd` closed and an exception set. */
static PyObject *file_object_of(int fd) {
    PyObject *io = PyImport_ImportModule("io");
    PyObject *file = io == NULL ? NULL : PyObject_CallMethod(io, "FileIO", "isO", fd, "wb", Py_True);
    Py_XDECREF(io);
    if (file == NULL) {
        close(fd);
    }
    return file;
}

PyDoc_STRVAR(open_file_doc,
             "_open_file(path, flags, mode, lock, /)\n"
             "--\n"
             "\n"
             "os.open(path, flags, mode) as an unbuffered FileIO for writing, made in the\n"
             "same step; with `lock`, holding an exclusive flock on the file as well. An\n"
             "open that a signal interrupts runs Python's handler and, unless it raises,\n"
             "tries again. Raises the system's OSError, naming `path`.");

static PyObject *module_open_file(PyObject *module, PyObject *args) {
    (void)module;
    PyObject *path = NULL, *encoded = NULL;
    int flags = 0, mode = 0, lock = 0;
    if (!PyArg_ParseTuple(args, "Oiip:_open_file", &path, &flags, &mode, &lock) ||
        !PyUnicode_FSConverter(path, &encoded)) {
        return NULL;
    }
    int fd = -1, error = 0;
    for (;;) {
        Py_BEGIN_ALLOW_THREADS
        fd = open(PyBytes_AS_STRING(encoded), flags, (mode_t)mode);
        error = errno;
        if (fd >= 0 && lock) {
            /* Held until the file is closed: a file of this kind that a later
               call finds unlocked belongs to no fold that still runs. A
               filesystem without locks leaves it unlocked. */
            (void)flock(fd, LOCK_EX | LOCK_NB);
        }
        Py_END_ALLOW_THREADS
        if (fd >= 0 || error != EINTR) {
            break;
        }
        if (PyErr_CheckSignals() < 0) {
            Py_DECREF(encoded);
            return NULL;
        }
    }
    Py_DECREF(encoded);
    if (fd < 0) {
        errno = error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    }
    return file_object_of(fd);
}

PyDoc_STRVAR(publish_doc,
             "_publish(fd, temporary, target, /)\n"
             "--\n"
             "\n"
             "Gives the nameless file open at `fd` the path `temporary` (a new name in\n"
             "the folder of `target`) and renames it over `target`, with the signals\n"
             "that can be held off held off in this thread meanwhile; on a failure of the\n"
             "rename, removes `temporary` again. Raises the system's OSError.");

static PyObject *module_publish(PyObject *module, PyObject *args) {
    (void)module;
    int fd = -1;
    PyObject *temporary = NULL, *target = NULL;
    if (!PyArg_ParseTuple(args, "iO&O&:_publish", &fd, PyUnicode_FSConverter, &temporary, PyUnicode_FSConverter,
                          &target)) {
        return NULL;
    }
    char proc_path[64];
    PyOS_snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    int failed = 0, error = 0;
    PyObject *named = temporary;
    Py_BEGIN_ALLOW_THREADS
    sigset_t all, before;
    sigfillset(&all);
    /* On Linux sigprocmask sets the calling thread's mask, as pthread_sigmask
       does; glibc gives pthread_sigmask a version of 2.32, which would keep
       the wheel from running on older systems than that. */
    sigprocmask(SIG_BLOCK, &all, &before);
    failed = linkat(AT_FDCWD, proc_path, AT_FDCWD, PyBytes_AS_STRING(temporary), AT_SYMLINK_FOLLOW);
    if (failed != 0 && errno == ENOENT) {
        /* Without /proc: the same by the descriptor, which needs CAP_DAC_READ_SEARCH. */
        failed = linkat(fd, "", AT_FDCWD, PyBytes_AS_STRING(temporary), AT_EMPTY_PATH);
    }
    if (failed == 0) {
        failed = rename(PyBytes_AS_STRING(temporary), PyBytes_AS_STRING(target));
        if (failed != 0) {
            error = errno;
            (void)unlink(PyBytes_AS_STRING(temporary));
            errno = error;
            named = target;
        }
    }
    error = errno;
    sigprocmask(SIG_SETMASK, &before, NULL);
    Py_END_ALLOW_THREADS
    PyObject *result = NULL;
    if (failed != 0) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, named);
    } else {
        result = Py_NewRef(Py_None);
    }
    Py_DECREF(temporary);
    Py_DECREF(target);
    return result;
}

PyDoc_STRVAR(buffer_address_doc,
             "_buffer_address(data, /)\n"
             "--\n"
             "\n"
             "The address of the first byte of the bytes-like `data` and its length, or\n"
             "None where it lends no buffer: for finding which file an mmap maps.");

static PyObject *module_buffer_address(PyObject *module, PyObject *data) {
    (void)module;
    Py_buffer view;
    if (!PyObject_CheckBuffer(data) || PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    PyObject *result = Py_BuildValue("(Kn)", (unsigned long long)(size_t)view.buf, view.len);
    PyBuffer_Release(&view);
    return result;
}

/* ---- the module ---------------------------------------------------------- */

static PyMethodDef module_methods[] = {
    {"fold", module_fold, METH_O, fold_doc},
    {"fold_inplace", module_fold_inplace, METH_O, fold_inplace_doc},
    {"kernel", module_kernel, METH_NOARGS, kernel_doc},
    {"protected", module_protected, METH_O, protected_doc},
    {"_open_file", module_open_file, METH_VARARGS, open_file_doc},
    {"_publish", module_publish, METH_VARARGS, publish_doc},
    {"_buffer_address", module_buffer_address, METH_O, buffer_address_doc},
    {NULL, NULL, 0, NULL},
};

static int module_exec(PyObject *module) {
    if (PyType_Ready(&stream_type) < 0) {
        return -1;
    }
    Py_INCREF(&stream_type);
    if (PyModule_AddObject(module, "Stream", (PyObject *)&stream_type) < 0) {
        Py_DECREF(&stream_type);
        return -1;
    }
    return PyModule_AddStringConstant(module, "__version__", casefold_version());
}

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, module_exec},
    {0, NULL},
};

static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    .m_name = "casefold._casefold",
    .m_doc = "The compiled core of casefold, over the C library's casefold.h.",
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
};

PyMODINIT_FUNC PyInit__casefold(void) { return PyModuleDef_Init(&module_definition); }
