/*
 * casefold: fold upper-case ASCII letters to lower case, leaving protected
 * text byte for byte as it is.
 *
 * A stream is cut into chunks: the bytes up to and including a newline, or
 * 511 bytes, or the rest of the stream, whichever comes first. Each chunk is
 * folded on its own. Inside a chunk three kinds of text are protected:
 *
 *   comment span   from '%' to the end of the chunk
 *   quoted span    from '"' up to and including the next '"' (or the chunk's end)
 *   escape pair    '!' and the one byte after it (if that byte is in the chunk)
 *
 * Everywhere else 'A'..'Z' become 'a'..'z' and every other byte, NUL
 * included, is left alone. Each byte in gives one byte out, in its place.
 *
 * Every function here is thread-safe: any number of threads may fold their
 * own streams at once. None can fail, on any bytes; only restoring a saved
 * stream refuses what no stream can have saved.
 */
#ifndef CASEFOLD_H
#define CASEFOLD_H

#include <stddef.h> /* NOLINT(modernize-deprecated-headers): C, not C++ */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CASEFOLD_BUILDING_LIBRARY) && defined(__GNUC__)
#define CASEFOLD_API __attribute__((visibility("default")))
#else
#define CASEFOLD_API
#endif

#define CASEFOLD_VERSION_MAJOR 1
#define CASEFOLD_VERSION_MINOR 2
#define CASEFOLD_VERSION_PATCH 0

/*
 * Where one stream stands between two pieces: the scanning state and the
 * place in the current chunk. The caller owns it, in any storage; its size
 * is part of the ABI, its members are not for callers to read or write.
 * A zero-filled stream is a fresh one, the same as CASEFOLD_STREAM_INIT or
 * casefold_stream_init gives: plain text at the start of a chunk.
 */
typedef struct casefold_stream { /* NOLINT(modernize-use-using): C, not C++ */
    unsigned int casefold_private[4];
} casefold_stream;

/* Initialises a casefold_stream in its definition. */
#define CASEFOLD_STREAM_INIT {{0, 0, 0, 0}}

/* Makes `stream` a fresh stream: plain text at the start of a chunk. */
CASEFOLD_API void casefold_stream_init(casefold_stream *stream);

/*
 * Folds the next `size` bytes of the stream in place, at `data`, and
 * advances `stream` past them. Pieces may be cut anywhere and be of any size,
 * 0 included (then `data` may be NULL): the bytes out are those of folding
 * the whole stream at once. Reads and writes only `data[0]` to
 * `data[size - 1]` and `*stream`. `stream` must not be NULL.
 */
CASEFOLD_API void casefold_fold(casefold_stream *stream, char *data, size_t size);

/*
 * The same as casefold_fold, but reads the `size` bytes at `in` and writes
 * the folded bytes to `out`, leaving `in` as it is. `in == out` is allowed
 * and is the same as casefold_fold; any other overlap of the two is
 * undefined, as for memcpy.
 */
CASEFOLD_API void casefold_fold_copy(casefold_stream *stream, const char *in, char *out, size_t size);

/*
 * Marks which bytes are protected. For each of the `size` bytes at `in`,
 * writes 1 to `mask[i]` where the byte is inside a comment span, a quoted
 * span or an escape pair (the marks that open and close them included), and
 * 0 where it is not, which is where casefold_fold would fold a capital.
 * Advances `stream` past the bytes as casefold_fold does, so the same stream
 * may go on folding or marking. `in` and `mask` may be the same memory; any
 * other overlap is undefined. Size 0 does nothing (then both may be NULL).
 * Since 1.2.0.
 */
CASEFOLD_API void casefold_protected(casefold_stream *stream, const char *in, unsigned char *mask, size_t size);

/* The size in bytes of a stream's saved form. */
#define CASEFOLD_STREAM_SAVED_SIZE 4

/*
 * The saved form, byte by byte; a binding may read and build it from this:
 *
 *   byte 0     the form's number, 1
 *   byte 1     the scanning state, at most one bit set: 1 (0x01) the next
 *              byte is the second of an escape pair, 2 (0x02) inside a
 *              quoted span, 4 (0x04) inside a comment span; 0 in plain text
 *   bytes 2-3  the bytes of the current chunk already passed, 0 to 510,
 *              low byte first; at 0 the scanning state is 0
 *
 * A fresh stream saves as {1, 0, 0, 0}. casefold_stream_restore takes
 * exactly the forms a stream can reach, and refuses any other.
 */

/*
 * Writes where `stream` stands to `saved`, in a form of
 * CASEFOLD_STREAM_SAVED_SIZE bytes (see above) that means the same on every
 * machine and to every later version of the library, for storing or sending
 * a stream that is to go on elsewhere. Since 1.2.0.
 */
CASEFOLD_API void casefold_stream_save(const casefold_stream *stream, unsigned char saved[CASEFOLD_STREAM_SAVED_SIZE]);

/*
 * Makes `stream` stand where `saved`, written by casefold_stream_save, says.
 * Returns 0; or -1, leaving `stream` as it was, when the bytes are no place
 * a stream can reach (a damaged or foreign saved form). Since 1.2.0.
 */
CASEFOLD_API int casefold_stream_restore(casefold_stream *stream,
                                         const unsigned char saved[CASEFOLD_STREAM_SAVED_SIZE]);

/*
 * The name of the kernel that folds on this CPU ("avx2", "neon", "scalar",
 * ...), chosen once inside the library; for diagnostics. The string is
 * static and must not be freed.
 */
CASEFOLD_API const char *casefold_kernel(void);

/* The library's version, "MAJOR.MINOR.PATCH"; a static string. */
CASEFOLD_API const char *casefold_version(void);

#ifdef __cplusplus
}
#endif

#endif /* CASEFOLD_H */
