"""The folding rules written plainly, one chunk at a time, for the tests to
hold the module to: no state crosses a chunk, and a chunk is the bytes up to
and including a newline, or 511 bytes, or the rest of the stream."""

CHUNK_TEXT_MAX = 511


def fold_chunk(chunk: bytes) -> bytes:
    out = bytearray(chunk)
    at = 0
    while at < len(chunk):
        byte = chunk[at]
        if byte == ord("%"):
            break
        if byte == ord("!"):
            at += 2
        elif byte == ord('"'):
            close = chunk.find(b'"', at + 1)
            if close < 0:
                break
            at = close + 1
        else:
            if ord("A") <= byte <= ord("Z"):
                out[at] = byte + 0x20
            at += 1
    return bytes(out)


def chunks(stream: bytes):
    start = 0
    while start < len(stream):
        newline = stream.find(b"\n", start, start + CHUNK_TEXT_MAX)
        end = newline + 1 if newline >= 0 else min(start + CHUNK_TEXT_MAX, len(stream))
        yield stream[start:end]
        start = end


def fold_stream(stream: bytes) -> bytes:
    return b"".join(fold_chunk(chunk) for chunk in chunks(stream))


def protected_chunk(chunk: bytes) -> bytes:
    """1 for each byte of `chunk` that folding leaves alone for being in a
    comment, a quoted span or an escape pair (their marks included), 0 for
    each other."""
    mask = bytearray(len(chunk))
    at = 0
    while at < len(chunk):
        byte = chunk[at]
        if byte == ord("%"):
            end = len(chunk)
        elif byte == ord("!"):
            end = min(at + 2, len(chunk))
        elif byte == ord('"'):
            close = chunk.find(b'"', at + 1)
            end = len(chunk) if close < 0 else close + 1
        else:
            at += 1
            continue
        mask[at:end] = b"\x01" * (end - at)
        at = end
    return bytes(mask)


def protected_stream(stream: bytes) -> bytes:
    return b"".join(protected_chunk(chunk) for chunk in chunks(stream))
