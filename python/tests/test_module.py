"""The casefold module against the plain rules: every kind of buffer in,
bad arguments out, streams cut anywhere, Streams copied and pickled,
fold_file on paths and file objects, and threads."""
import array
import copy
import errno
import io
import mmap
import os
import pickle
import re
import stat
import subprocess
import sys
import threading
from pathlib import Path

import numpy
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import casefold
from chunk_model import chunks, fold_stream, protected_stream
from real_corpora import fetch

ROOT = Path(__file__).resolve().parents[2]

SAMPLE = (b'Hello "WORLD" % KEEP THIS\nSHOUT !QUIETLY\nX = A % Comment HERE !A\n!ABC !%DEF\n"OPEN QUOTE\n'
          b'AFTER\r\n\xc3\x89COLE \x00NUL\n' + b"LONG " * 200 + b"!" + b"\nEND WITHOUT NEWLINE !")
SAMPLE_FOLDED = fold_stream(SAMPLE)


def test_the_sample_folds_as_the_rules_say():
    assert casefold.fold(b'Hello "WORLD" % KEEP THIS\nSHOUT !QUIETLY\n') == b'hello "WORLD" % KEEP THIS\nshout !Quietly\n'
    assert casefold.fold(SAMPLE) == SAMPLE_FOLDED


def mmap_of(data):
    if not data:
        pytest.skip("an mmap cannot be empty")
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    return mapped


# Every kind of bytes-like object, each made afresh from the bytes it holds,
# and read back as bytes.
BUFFER_KINDS = {
    "bytearray": (bytearray, bytes),
    "memoryview": (lambda data: memoryview(bytearray(data)), bytes),
    "memoryview slice": (lambda data: memoryview(bytearray(b"<<" + data + b">>"))[2:-2], bytes),
    "array of bytes": (lambda data: array.array("B", data), lambda held: held.tobytes()),
    "mmap": (mmap_of, lambda held: held[:]),
    "numpy uint8": (lambda data: numpy.frombuffer(data, dtype=numpy.uint8).copy(), lambda held: held.tobytes()),
    "numpy 2-D": (lambda data: numpy.frombuffer(data, dtype=numpy.uint8).copy().reshape(-1, 1),
                  lambda held: held.tobytes()),
}


@pytest.mark.parametrize("data", [SAMPLE, b"", b"A", b"!", b"%ABC", b'"ABC', b"ABC" * 100_000], ids=len)
@pytest.mark.parametrize("kind", BUFFER_KINDS)
def test_every_kind_of_buffer_folds_copying_and_in_place(kind, data):
    make, read_back = BUFFER_KINDS[kind]
    held = make(data)
    folded = casefold.fold(held)
    assert type(folded) is bytes
    assert folded == fold_stream(data)
    assert read_back(held) == data, "fold() changed its input"
    assert casefold.fold_inplace(held) is None
    assert read_back(held) == fold_stream(data)


def test_bytes_and_wider_items_fold_as_their_bytes():
    assert casefold.fold(SAMPLE) == SAMPLE_FOLDED
    words = array.array("I", SAMPLE[: len(SAMPLE) // 4 * 4])
    assert casefold.fold(words) == fold_stream(words.tobytes())


def read_only_numpy():
    held = numpy.frombuffer(b"ABC", dtype=numpy.uint8).copy()
    held.flags.writeable = False
    return held


def read_only_mmap():
    mapped = mmap.mmap(-1, 3, prot=mmap.PROT_READ)
    return mapped


# Each wrong argument, the exception it must raise and the words its
# message must hold.
BAD_ARGUMENTS = [
    ("fold", lambda: "ABC", TypeError, "encode"),
    ("fold", lambda: None, TypeError, "bytes-like"),
    ("fold", lambda: 65, TypeError, "bytes-like"),
    ("fold", lambda: [65, 66], TypeError, "bytes-like"),
    ("fold", lambda: numpy.frombuffer(b"ABCDEF", dtype=numpy.uint8)[::2], BufferError, "contiguous"),
    ("fold", lambda: memoryview(b"ABCDEF")[::2], BufferError, "contiguous"),
    ("fold", lambda: numpy.zeros((4, 4), dtype=numpy.uint8).T, BufferError, "contiguous"),
    ("fold_inplace", lambda: "ABC", TypeError, "read-only"),
    ("fold_inplace", lambda: b"ABC", TypeError, "read-only"),
    ("fold_inplace", lambda: None, TypeError, "writable"),
    ("fold_inplace", lambda: memoryview(b"ABC"), BufferError, "read-only"),
    ("fold_inplace", read_only_numpy, BufferError, "read-only"),
    ("fold_inplace", read_only_mmap, BufferError, "read-only"),
    ("fold_inplace", lambda: memoryview(bytearray(b"ABCDEF"))[::2], BufferError, "contiguous"),
]


@pytest.mark.parametrize("function, make, error, words", BAD_ARGUMENTS,
                         ids=[f"{f}-{i}" for i, (f, *_rest) in enumerate(BAD_ARGUMENTS)])
@pytest.mark.parametrize("through", ["module", "Stream"])
def test_bad_arguments_raise_clear_errors_and_change_nothing(function, make, error, words, through):
    argument = make()
    before = bytes(argument) if isinstance(argument, (memoryview, numpy.ndarray, mmap.mmap)) else None
    target = casefold if through == "module" else casefold.Stream()
    with pytest.raises(error, match=words):
        getattr(target, function)(argument)
    if before is not None:
        assert bytes(argument) == before


def released_memoryview():
    view = memoryview(bytearray(b"ABC"))
    view.release()
    return view


def closed_mmap():
    mapped = mmap.mmap(-1, 3)
    mapped.close()
    return mapped


@pytest.mark.parametrize("make, words", [(released_memoryview, "released memoryview"), (closed_mmap, "closed")])
@pytest.mark.parametrize("function", ["fold", "fold_inplace", "protected"])
@pytest.mark.parametrize("through", ["module", "Stream"])
def test_what_a_buffers_owner_says_is_passed_on(make, words, function, through):
    target = casefold if through == "module" else casefold.Stream()
    with pytest.raises(ValueError, match=words):
        getattr(target, function)(make())


@pytest.mark.parametrize("function, make", [("fold", lambda: memoryview(b"ABCDEF")[::2]),
                                            ("fold_inplace", lambda: memoryview(b"ABC")),
                                            ("protected", lambda: numpy.zeros((4, 4), dtype=numpy.uint8).T)])
def test_a_rewritten_buffer_error_keeps_the_owners_as_its_cause(function, make):
    with pytest.raises(BufferError) as raised:
        getattr(casefold, function)(make())
    assert isinstance(raised.value.__cause__, (BufferError, ValueError)), raised.value.__cause__


def test_a_stream_refused_an_argument_carries_on_unchanged():
    stream = casefold.Stream()
    assert stream.fold(b'"AB') == b'"AB'
    with pytest.raises(TypeError):
        stream.fold("CD")
    assert stream.fold(b'CD" EF\nGH') == b'CD" ef\ngh'


def test_stream_takes_no_arguments():
    with pytest.raises(TypeError):
        casefold.Stream(1)


# Streams heavy with the marks, newlines and capitals, with lines of every
# length around a chunk's 511 bytes.
stream_texts = st.lists(
    st.one_of(st.sampled_from([b"%", b"!", b'"', b"\n", b"\r\n", b"A", b"Z", b"a", b"@", b"[", b"\x00", b"\xc9"]),
              st.binary(max_size=8), st.integers(500, 530).map(lambda n: b"X" * n)),
    max_size=120).map(b"".join)


def cut(data, cuts):
    """`data` cut at the places `cuts` names (any integers), in order."""
    places = sorted({c % (len(data) + 1) for c in cuts})
    edges = [0] + places + [len(data)]
    return [data[a:b] for a, b in zip(edges, edges[1:])]


@settings(max_examples=300, deadline=None)
@given(data=stream_texts, cuts=st.lists(st.integers(0, 1 << 20), max_size=12),
       ways=st.lists(st.sampled_from(["copy", "in place", "copy of the stream", "pickled"]), min_size=1))
def test_a_stream_cut_anywhere_folds_as_the_whole(data, cuts, ways):
    expected = fold_stream(data)
    assert casefold.fold(data) == expected
    whole = bytearray(data)
    casefold.fold_inplace(whole)
    assert whole == expected

    stream = casefold.Stream()
    out = []
    for number, piece in enumerate(cut(data, cuts)):
        way = ways[number % len(ways)]
        if way == "copy":
            out.append(stream.fold(piece))
        elif way == "in place":
            held = bytearray(piece)
            stream.fold_inplace(memoryview(held))
            out.append(bytes(held))
        elif way == "copy of the stream":
            stream = copy.copy(stream)
            out.append(stream.fold(piece))
        else:
            stream = pickle.loads(pickle.dumps(stream))
            out.append(stream.fold(piece))
    assert b"".join(out) == expected


@pytest.mark.parametrize("data", [SAMPLE, b"", b"!", b"%ABC", b'"ABC', b'A"B"C!D%E\nF', b"ABC" * 100_000,
                                  b'"' + b"Q" * 600 + b"\n!"], ids=len)
@pytest.mark.parametrize("kind", BUFFER_KINDS)
def test_protected_marks_what_folding_leaves_alone(kind, data):
    make, read_back = BUFFER_KINDS[kind]
    held = make(data)
    mask = casefold.protected(held)
    assert type(mask) is bytes and mask == protected_stream(data)
    assert read_back(held) == data
    assert casefold.Stream().protected(held) == mask


@settings(max_examples=200, deadline=None)
@given(data=stream_texts, cuts=st.lists(st.integers(0, 1 << 20), max_size=12))
def test_a_stream_cut_anywhere_marks_and_folds_as_the_whole(data, cuts):
    # Pieces are marked and folded in turn on one Stream: marking moves it on
    # just as folding does.
    want_mask, want_fold = protected_stream(data), fold_stream(data)
    assert casefold.protected(data) == want_mask
    stream = casefold.Stream()
    at = 0
    for number, piece in enumerate(cut(data, cuts)):
        if number % 2:
            assert stream.protected(piece) == want_mask[at:at + len(piece)]
        else:
            assert stream.fold(piece) == want_fold[at:at + len(piece)]
        at += len(piece)


def test_a_mask_agrees_with_the_fold():
    # Where a capital is left alone, the mask says protected, and the other way round.
    data = b"".join(chunks(SAMPLE * 3))
    mask = casefold.protected(data)
    folded = casefold.fold(data)
    for byte, out, marked in zip(data, folded, mask):
        if 65 <= byte <= 90:
            assert (out == byte) == (marked == 1)


def test_copies_and_pickles_carry_on_from_every_place_and_leave_the_original_alone():
    for at in range(len(SAMPLE) + 1):
        stream = casefold.Stream()
        head = stream.fold(SAMPLE[:at])
        copies = [copy.copy(stream), copy.deepcopy(stream)] + [
            pickle.loads(pickle.dumps(stream, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
        for other in copies:
            assert head + other.fold(SAMPLE[at:]) == SAMPLE_FOLDED, at
        assert head + stream.fold(SAMPLE[at:]) == SAMPLE_FOLDED, at


def test_a_stream_pickled_in_one_process_carries_on_in_another():
    stream = casefold.Stream()
    head = stream.fold(b'ONE "TWO')
    script = ("import pickle, sys, casefold\n"
              "stream = pickle.loads(sys.stdin.buffer.read())\n"
              "sys.stdout.buffer.write(stream.fold(b' THREE\" FOUR'))\n")
    result = subprocess.run([sys.executable, "-c", script], input=pickle.dumps(stream), capture_output=True,
                            check=True, timeout=60, env=dict(os.environ))
    assert head + result.stdout == b'one "TWO THREE" four'


def saved_form(stream):
    """The library's four bytes for where `stream` stands, as its pickle holds them."""
    state = stream.__getstate__()
    assert state[0] == 2 and type(state[1]) is bytes and len(state[1]) == 4
    return state[1]


def test_every_place_a_stream_reaches_is_saved_and_restored():
    # Byte by byte through text with every mark, chunk ends by newline and
    # by length, and a state of each kind at each edge.
    text = SAMPLE + b"X" * 509 + b'!' + b"Y" * 510 + b'"' + b"Z" * 600 + b"%" + b"W" * 700
    stream = casefold.Stream()
    seen = set()
    for at in range(len(text) + 1):
        form = saved_form(stream)
        seen.add(form[1])
        restored = casefold.Stream()
        restored.__setstate__((2, form))
        assert saved_form(restored) == form
        old = casefold.Stream()  # the same place in the form the 1.1 module pickled
        old.__setstate__((1, form[1], form[2] | form[3] << 8, 0, 0))
        assert saved_form(old) == form
        if at < len(text):
            assert restored.fold(text[at:at + 600]) == stream.__copy__().fold(text[at:at + 600]), at
            stream.fold(text[at:at + 1])
    assert seen == {0, 1, 2, 4}
    assert saved_form(casefold.Stream()) == b"\x01\x00\x00\x00"


# States no Stream can have had, in this module's form and the 1.1 one's,
# and things that are no state at all: each is refused with ValueError.
REFUSED_STATES = [None, (), (1,), (2,), "state", (3, b"\x01\x00\x00\x00"), (2, b"\x01\x00\x00"),
                  (2, b"\x01\x00\x00\x00\x00"), (2, "\x01\x00\x00\x00"), (2, bytearray(b"\x01\x00\x00\x00")),
                  (2, b"\x02\x00\x00\x00"), (2, b"\x01\x08\x00\x00"), (2, b"\x01\x03\x05\x00"),
                  (2, b"\x01\x01\x00\x00"), (2, b"\x01\x00\xff\x01"), (2, b"\x01\x04\x00\x00"),
                  (2, b"\x01\x00\x00\x00", 0), (2, 0, 0, 0, 0), (1, 8, 0, 0, 0), (1, 0, 511, 0, 0),
                  (1, 0, 0, 1, 0), (1, 0, 0, 0, 1), (1, -1, 0, 0, 0), (1, 1 << 40, 0, 0, 0), (1, 0, 1 << 70, 0, 0),
                  ("1", 0, 0, 0, 0), (1.0, 0, 0, 0, 0), (1, None, 0, 0, 0), (1, 0.0, 0, 0, 0), (1, 8, 5, 0, 0),
                  (1, 255, 5, 0, 0), (1, 15, 5, 0, 0), (True, 0, 0, 0, 0)] + [(1, flags, 0, 0, 0) for flags in range(1, 8)]


@pytest.mark.parametrize("state", REFUSED_STATES, ids=repr)
def test_a_state_no_stream_can_have_is_refused(state):
    stream = casefold.Stream()
    stream.fold(b'AB "C')
    before = saved_form(stream)
    with pytest.raises(ValueError, match="not the state of a casefold.Stream"):
        stream.__setstate__(state)
    assert saved_form(stream) == before, "a refused state changed the stream"
    assert stream.fold(b'D" EF') == b'D" ef'


# The 1.1 module pickled the stream's first word as its kernels left it, and
# they followed each mark everywhere: '!' set the escape bit inside quotes
# and comments too, '"' opened and closed the quote bit inside comments, and
# a comment or a quote decided over what else was set.
OLD_ESCAPE, OLD_QUOTE, OLD_COMMENT = 1, 2, 4


def old_word_after(word, place, byte):
    """The 1.1 word and place after one more byte."""
    if byte == ord("\n") or place + 1 == 511:
        return 0, 0
    escape, quote, comment = word & OLD_ESCAPE, word & OLD_QUOTE, word & OLD_COMMENT
    plain = not comment and not quote and not escape
    word = (OLD_ESCAPE if byte == ord("!") and not escape else 0) | comment
    if byte == ord('"'):
        word |= 0 if quote else (0 if escape else OLD_QUOTE)
    else:
        word |= quote
    if byte == ord("%") and plain:
        word |= OLD_COMMENT
    return word, place + 1


def old_forms():
    """Every (word, place) a 1.1 stream could pickle, each with bytes that lead there."""
    reached = {(0, 0): b""}
    waiting = [(0, 0)]
    while waiting:
        state = waiting.pop()
        for byte in b'x!"%\n':
            after = old_word_after(*state, byte)
            if after not in reached:
                reached[after] = reached[state] + bytes([byte])
                waiting.append(after)
    return reached


OLD_FORMS = old_forms()
# Marks of every kind, then a line long enough to end the chunk by length.
CONTINUATION = b'AB!CD"EF!"GH"IJ%KL"MN!OP\nQR "ST\n' + b"UV!W" * 140 + b'"XY%Z\n!A'


def test_the_walk_of_old_forms_reaches_every_mix_of_flags():
    assert len(OLD_FORMS) > 4000
    assert {word for word, _place in OLD_FORMS} == set(range(8))


def test_every_form_the_1_1_module_pickled_loads_and_carries_on_as_its_stream_would():
    for (word, place), path in OLD_FORMS.items():
        reference = casefold.Stream()
        reference.fold(path)
        restored = pickle.loads(pickle.dumps(casefold.Stream()))
        restored.__setstate__((1, word, place, 0, 0))
        assert saved_form(restored) == saved_form(reference), (word, place)
        assert restored.fold(CONTINUATION) == reference.fold(CONTINUATION), (word, place)


@pytest.mark.parametrize("head, state, means", [
    (b'"!', (1, 3, 2, 0, 0), b"\x01\x02\x02\x00"), (b"%!", (1, 5, 2, 0, 0), b"\x01\x04\x02\x00"),
    (b'%"', (1, 6, 2, 0, 0), b"\x01\x04\x02\x00"), (b'%"!', (1, 7, 3, 0, 0), b"\x01\x04\x03\x00"),
    (b'AB "C!', (1, 3, 6, 0, 0), b"\x01\x02\x06\x00")], ids=repr)
def test_a_1_1_pickle_with_several_flags_loads_as_the_state_it_means(head, state, means):
    class PickledBy1_1:  # reduces as a 1.1 Stream did: its type, no arguments, its words
        def __reduce__(self):
            return casefold.Stream, (), state

    old_pickle = pickle.dumps(PickledBy1_1())
    stream = pickle.loads(old_pickle)
    assert saved_form(stream) == means
    reference = casefold.Stream()
    reference.fold(head)
    assert stream.fold(b'XY" AB % CD\nEF') == reference.fold(b'XY" AB % CD\nEF')


def test_kernel_and_version():
    assert casefold.kernel() in {"scalar", "sse2", "avx2", "avx512", "neon"}
    header = (ROOT / "include" / "casefold.h").read_text()
    parts = [re.search(rf"#define CASEFOLD_VERSION_{name} (\d+)", header).group(1) for name in ("MAJOR", "MINOR", "PATCH")]
    assert casefold.__version__ == ".".join(parts)


# ---- fold_file ----------------------------------------------------------------

# Longer than fold_file's block, with a chunk cut across every block's edge.
FILE_TEXT = (SAMPLE * (2 * casefold.FILE_BLOCK_SIZE // len(SAMPLE) + 3))[: 2 * casefold.FILE_BLOCK_SIZE + 777]


class SlowReader(io.RawIOBase):
    """A raw source that gives at most a few bytes a read, as a pipe may."""

    def __init__(self, data):
        self.data = memoryview(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        taken = min(len(buffer), len(self.data), 1 + len(self.data) % 4093)
        buffer[:taken] = self.data[:taken]
        self.data = self.data[taken:]
        return taken


class ShortWriter(io.RawIOBase):
    """A raw sink that takes at most a few bytes a write."""

    def __init__(self):
        self.taken = bytearray()

    def writable(self):
        return True

    def write(self, data):
        piece = bytes(data[:1000])
        self.taken += piece
        return len(piece)


@pytest.mark.parametrize("src_kind", ["str", "Path", "open file", "BytesIO", "slow raw reader", "read only"])
@pytest.mark.parametrize("dst_kind", ["str", "Path", "open file", "BytesIO", "short raw writer"])
def test_fold_file_on_paths_and_file_objects(tmp_path, src_kind, dst_kind):
    source = tmp_path / "in.tex"
    source.write_bytes(FILE_TEXT)
    target = tmp_path / "out.tex"
    opened = []
    if src_kind in ("str", "Path"):
        src = str(source) if src_kind == "str" else source
    elif src_kind == "open file":
        src = open(source, "rb")  # pylint: disable=consider-using-with
        opened.append(src)
    elif src_kind == "BytesIO":
        src = io.BytesIO(FILE_TEXT)
    elif src_kind == "slow raw reader":
        src = SlowReader(FILE_TEXT)
    else:
        class ReadOnly:  # only read(), no readinto()
            def __init__(self):
                self.inner = io.BytesIO(FILE_TEXT)

            def read(self, size):
                return self.inner.read(size)
        src = ReadOnly()
    if dst_kind in ("str", "Path"):
        dst = str(target) if dst_kind == "str" else target
    elif dst_kind == "open file":
        dst = open(target, "wb")  # pylint: disable=consider-using-with
        opened.append(dst)
    elif dst_kind == "BytesIO":
        dst = io.BytesIO()
    else:
        dst = ShortWriter()
    assert casefold.fold_file(src, dst) == len(FILE_TEXT)
    for file in opened:
        file.close()
    if dst_kind == "BytesIO":
        written = dst.getvalue()
    elif dst_kind == "short raw writer":
        written = bytes(dst.taken)
    else:
        written = target.read_bytes()
    assert written == fold_stream(FILE_TEXT)
    assert source.read_bytes() == FILE_TEXT


def test_fold_file_replaces_what_dst_held(tmp_path):
    (tmp_path / "in").write_bytes(b"SHORT\n")
    (tmp_path / "out").write_bytes(b"A MUCH LONGER OLD TEXT\n" * 10)
    assert casefold.fold_file(tmp_path / "in", tmp_path / "out") == 6
    assert (tmp_path / "out").read_bytes() == b"short\n"


def test_fold_file_on_an_empty_file(tmp_path):
    (tmp_path / "in").write_bytes(b"")
    assert casefold.fold_file(tmp_path / "in", tmp_path / "out") == 0
    assert (tmp_path / "out").read_bytes() == b""


def test_fold_file_errors_are_the_systems_and_leave_no_file_it_made(tmp_path):
    source = tmp_path / "in"
    source.write_bytes(FILE_TEXT)
    with pytest.raises(FileNotFoundError):
        casefold.fold_file(tmp_path / "missing", tmp_path / "out")
    assert not (tmp_path / "out").exists()
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):
        casefold.fold_file(source, tmp_path / "folder")
    with pytest.raises(IsADirectoryError):
        casefold.fold_file(tmp_path / "folder", tmp_path / "out")
    assert not (tmp_path / "out").exists()
    with pytest.raises(FileNotFoundError):
        casefold.fold_file(source, tmp_path / "no such folder" / "out")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder", "in"]


def test_fold_file_removes_the_dst_it_made_when_reading_fails_half_way(tmp_path):
    class FailingReader(io.RawIOBase):
        def __init__(self):
            self.calls = 0

        def readable(self):
            return True

        def readinto(self, buffer):
            self.calls += 1
            if self.calls > 2:
                raise OSError(5, "Input/output error")
            buffer[:10] = b"ABCDEFGHI\n"
            return 10

    with pytest.raises(OSError, match="Input/output"):
        casefold.fold_file(FailingReader(), tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_fold_file_refuses_a_file_as_its_own_dst_and_leaves_it_whole(tmp_path):
    source = tmp_path / "in"
    source.write_bytes(FILE_TEXT)
    os.link(source, tmp_path / "hard link")
    for dst in (source, str(source), tmp_path / "hard link"):
        with pytest.raises(ValueError, match="both the source and the destination"):
            casefold.fold_file(source, dst)
    assert source.read_bytes() == FILE_TEXT


SAME_FILE_CASES = ["path", "str path", "open file as src", "open file as dst", "append mode", "both open",
                   "hard link", "symlink as dst", "symlink as src", "stdin", "stdout in append mode"]


@pytest.mark.parametrize("case", SAME_FILE_CASES)
def test_fold_file_refuses_the_same_file_at_both_ends_before_writing(tmp_path, case):
    source = tmp_path / "in"
    source.write_bytes(FILE_TEXT)
    link = tmp_path / "link"
    opened = []

    def opened_file(mode):
        file = open(source, mode)  # pylint: disable=consider-using-with
        opened.append(file)
        return file

    if case in ("stdin", "stdout in append mode"):
        # The process's own standard streams, redirected to the file.
        script = ("import sys, casefold\n"
                  "try:\n    casefold.fold_file(*[{'-': sys.stdin.buffer, '+': sys.stdout.buffer}.get(a, a) "
                  "for a in sys.argv[1:]])\n"
                  "except ValueError as error:\n    sys.exit(f'refused: {error}')\n")
        if case == "stdin":
            with open(source, "rb") as stdin:
                ran = subprocess.run([sys.executable, "-c", script, "-", str(source)], stdin=stdin,
                                     capture_output=True, timeout=60, check=False)
        else:
            with open(source, "ab") as stdout:
                ran = subprocess.run([sys.executable, "-c", script, str(source), "+"], stdout=stdout,
                                     stderr=subprocess.PIPE, timeout=60, check=False)
        assert ran.returncode == 1 and b"refused: " in ran.stderr and b"both the source" in ran.stderr, ran.stderr
    else:
        if case == "hard link":
            os.link(source, link)
        elif case.startswith("symlink"):
            os.symlink(source.name, link)
        src, dst = {
            "path": (source, source), "str path": (str(source), str(source)),
            "open file as src": (opened_file("rb") if case == "open file as src" else None, source),
            "open file as dst": (source, opened_file("r+b") if case == "open file as dst" else None),
            "append mode": (source, opened_file("ab") if case == "append mode" else None),
            "both open": ((opened_file("rb"), opened_file("ab")) if case == "both open" else (None, None)),
            "hard link": (source, link), "symlink as dst": (source, link), "symlink as src": (link, source),
        }[case]
        with pytest.raises(ValueError, match="both the source and the destination"):
            casefold.fold_file(src, dst)
        for file in opened:
            file.close()
    assert source.read_bytes() == FILE_TEXT
    assert sorted(os.listdir(tmp_path)) == sorted(["in"] + (["link"] if link.is_symlink() or link.exists() else []))


class FailingReader(io.RawIOBase):
    """A source whose reads fail with EIO after a few good ones."""

    def __init__(self, good=2):
        self.good = good

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.good == 0:
            raise OSError(5, "Input/output error")
        self.good -= 1
        buffer[:10] = b"ABCDEFGHI\n"
        return 10


@pytest.fixture
def small_filesystem(tmp_path):
    """A tmpfs of 3 MiB, where a root test may mount one."""
    folder = tmp_path / "small"
    folder.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "casefold-test", str(folder)],
                                           capture_output=True, timeout=60, check=False).returncode != 0:
        pytest.skip("no small tmpfs: mounting one needs root and a machine that lets it mount")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True, timeout=60)


@pytest.mark.parametrize("failure", ["read error", "full filesystem"])
def test_fold_file_keeps_an_existing_dst_whole_when_folding_fails(tmp_path, request, failure):
    folder = request.getfixturevalue("small_filesystem") if failure == "full filesystem" else tmp_path
    dst = folder / "out"
    old = b"THE OLD TEXT, KEPT\n" * 60_000  # 1.1 MB: with 2 MB more, the tmpfs is full
    dst.write_bytes(old)
    os.chmod(dst, 0o640)
    if failure == "read error":
        with pytest.raises(OSError, match="Input/output"):
            casefold.fold_file(FailingReader(), dst)
    else:
        source = tmp_path / "in"
        source.write_bytes(FILE_TEXT)
        with pytest.raises(OSError) as raised:
            casefold.fold_file(source, dst)
        assert raised.value.errno == 28  # ENOSPC
    assert dst.read_bytes() == old
    assert stat.S_IMODE(dst.stat().st_mode) == 0o640
    assert os.listdir(folder) == ["out"], "a new file was left beside dst"


def test_fold_file_replaces_a_file_whole_keeping_its_mode_and_follows_symlinks(tmp_path):
    source = tmp_path / "in"
    source.write_bytes(FILE_TEXT)
    target = tmp_path / "target"
    target.write_bytes(b"OLD\n")
    os.chmod(target, 0o604)
    (tmp_path / "link").symlink_to("target")
    (tmp_path / "dangling").symlink_to("made")
    for dst in ("target", "link", "dangling"):
        assert casefold.fold_file(source, tmp_path / dst) == len(FILE_TEXT)
    assert (tmp_path / "link").is_symlink() and (tmp_path / "dangling").is_symlink()
    assert target.read_bytes() == (tmp_path / "made").read_bytes() == fold_stream(FILE_TEXT)
    assert stat.S_IMODE(target.stat().st_mode) == 0o604
    umask = os.umask(0o022)
    os.umask(umask)
    assert stat.S_IMODE((tmp_path / "made").stat().st_mode) == 0o666 & ~umask
    assert sorted(os.listdir(tmp_path)) == ["dangling", "in", "link", "made", "target"]


def test_fold_file_writes_a_writable_dst_in_place_where_its_folder_takes_no_new_file(tmp_path, monkeypatch):
    # A folder the caller may not add to (root may add to any, so its refusal
    # is made here): an existing dst is still folded into, as before, and a
    # missing one fails as open(dst, "wb") would.
    def refuse(directory, name, mode):
        raise PermissionError(errno.EACCES, "Permission denied", os.path.join(directory, name))

    monkeypatch.setattr(casefold, "_open_temporary", refuse)
    source = tmp_path / "in"
    source.write_bytes(FILE_TEXT)
    dst = tmp_path / "out"
    dst.write_bytes(b"OLD TEXT, LONGER THAN WHAT REPLACES IT\n" * 4000)
    assert casefold.fold_file(source, dst) == len(FILE_TEXT)
    assert dst.read_bytes() == fold_stream(FILE_TEXT)
    with pytest.raises(PermissionError) as refused:
        casefold.fold_file(source, tmp_path / "new")
    assert refused.value.filename == str(tmp_path / "new")
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]


def test_fold_file_writes_a_fifo_or_a_pipe_directly(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    try:
        assert casefold.fold_file(io.BytesIO(FILE_TEXT), fifo) == len(FILE_TEXT)
    finally:
        reader.join(timeout=60)
    assert got == [fold_stream(FILE_TEXT)]
    assert sorted(os.listdir(tmp_path)) == ["fifo"]
    # /dev/stdout names the process's pipe, not a file a new one could stand beside.
    script = "import sys, casefold; casefold.fold_file(sys.stdin.buffer, '/dev/stdout')"
    ran = subprocess.run([sys.executable, "-c", script], input=FILE_TEXT, capture_output=True, timeout=60, check=True)
    assert ran.stdout == fold_stream(FILE_TEXT)


@pytest.mark.parametrize("src, dst", [(3, "out"), (None, "out"), (object(), "out"), ("in", 3), ("in", None),
                                      ("in", object()), (io.BytesIO(b"ABC"), b"\x00".decode() * 0 or 4.5)])
def test_fold_file_refuses_wrong_types_with_type_error(tmp_path, src, dst):
    (tmp_path / "in").write_bytes(b"ABC\n")
    resolve = lambda side: tmp_path / side if isinstance(side, str) else side  # noqa: E731
    with pytest.raises(TypeError, match="path|file object"):
        casefold.fold_file(resolve(src), resolve(dst))
    assert sorted(os.listdir(tmp_path)) == ["in"]


def test_fold_file_takes_a_write_that_returns_none_as_whole():
    class SaysNothing:
        def __init__(self):
            self.taken = bytearray()

        def write(self, data):
            self.taken += data

    sink = SaysNothing()
    assert casefold.fold_file(io.BytesIO(FILE_TEXT), sink) == len(FILE_TEXT)
    assert sink.taken == fold_stream(FILE_TEXT)


def test_fold_file_refuses_text_files(tmp_path):
    source = tmp_path / "in"
    source.write_bytes(b"ABC\n")
    with open(source, encoding="utf-8") as text:
        with pytest.raises(TypeError, match="binary mode"):
            casefold.fold_file(text, tmp_path / "out")
    assert not (tmp_path / "out").exists()
    with pytest.raises(TypeError, match="binary mode"):
        casefold.fold_file(source, io.StringIO())


# ---- the command-line program and the module, byte for byte -----------------


def benchmark_texts():
    """The kinds of text the benchmarks fold, generated here, and the real
    LaTeX and Erlang sources where bench/real_sources.py has them."""
    texts = {"headers": b"".join(p.read_bytes() for p in sorted(Path("/usr/include").glob("*.h"))[:200])}
    for name in ("latex", "erlang"):
        corpus = fetch(name)
        if corpus is not None:
            texts[name] = Path(corpus).read_bytes()
    return texts


@pytest.fixture(scope="module")
def cli():
    binary = os.environ.get("CASEFOLD_BINARY")
    if not binary:
        pytest.skip("CASEFOLD_BINARY names no casefold program (ctest sets it)")
    return binary


def test_the_module_gives_the_programs_bytes_on_real_text(cli):
    texts = benchmark_texts()
    for name, text in texts.items():
        want = subprocess.run([cli], input=text, capture_output=True, check=True, timeout=120).stdout
        assert casefold.fold(text) == want, name
        stream = casefold.Stream()
        megabyte = 1 << 20
        assert b"".join(stream.fold(text[at:at + megabyte]) for at in range(0, len(text), megabyte)) == want, name
    assert {"latex", "erlang"} <= texts.keys() or pytest.skip(
        f"only {sorted(texts)}: bench/real_sources.py could not fetch the real sources")


# ---- threads -------------------------------------------------------------------


def test_threads_fold_their_own_buffers_at_once():
    texts = [bytes([65 + n]) * 300_000 + SAMPLE * 50 for n in range(8)]
    results = [None] * len(texts)

    def work(number):
        for _ in range(20):
            held = bytearray(texts[number])
            casefold.fold_inplace(held)
            assert casefold.fold(texts[number]) == held
        results[number] = bytes(held)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(len(texts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert results == [fold_stream(text) for text in texts]


def test_threads_sharing_one_stream_take_turns():
    # Each piece ends a chunk, so whatever order the threads take their
    # turns in, every piece must come out as if folded alone: a torn state
    # shows as a wrong piece, a race on the stream as a crash.
    pieces = [SAMPLE[:-1] + b"\n" + bytes([65 + n]) * 200_000 + b'"\n' for n in range(6)]
    stream = casefold.Stream()
    failures = []

    def work(piece):
        for round_number in range(30):
            if round_number % 3 == 0:
                held = bytearray(piece)
                stream.fold_inplace(held)
                out = bytes(held)
            elif round_number % 3 == 1:
                out = stream.fold(piece)
            else:
                out = copy.copy(stream).fold(piece)
                pickle.dumps(stream)
            if out != fold_stream(piece):
                failures.append(round_number)

    threads = [threading.Thread(target=work, args=(piece,)) for piece in pieces]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert not failures


def test_threads_sharing_one_stream_lose_no_piece():
    # Pieces with no newline and no mark move the stream on by their length
    # alone, so in whatever order the threads take their turns the stream
    # ends where the sum of the lengths puts it. Two folds on the stream at
    # once (long ones run without the GIL) would lose one's move: the place
    # would come out wrong.
    lengths = [casefold_gil_threshold() + 7 * n + 1 for n in range(6)]
    rounds = 40
    stream = casefold.Stream()

    def work(length):
        piece = bytes(b"ABCDEFG" * (length // 7 + 1))[:length]
        for round_number in range(rounds):
            if round_number % 3 == 0:
                stream.fold_inplace(bytearray(piece))
            elif round_number % 3 == 1:
                stream.fold(piece)
            else:
                stream.protected(piece)

    threads = [threading.Thread(target=work, args=(length,)) for length in lengths]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    alone = casefold.Stream()
    alone.fold(b"X" * (sum(lengths) * rounds))
    assert stream.__getstate__() == alone.__getstate__(), "a piece's move was lost: folds on one Stream overlapped"


def casefold_gil_threshold():
    """The size from which a fold gives the GIL back (GIL_RELEASE_MIN_SIZE in _casefold.c)."""
    return 64 * 1024
