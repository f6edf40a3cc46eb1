// The library's public functions: the streaming engine behind casefold.h.
#include "casefold.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "api_kernel.hpp"
#include "fold.hpp"
#include "fold_stream.hpp"

namespace {

// The caller's stream holds the engine's state in its private words: the
// three scanning bits in the first, the place in the chunk in the second.
// All zero is a fresh stream.
// The bits are those of the saved form's byte 1, which casefold.h documents.
enum : unsigned { ESCAPE_NEXT = 1U, IN_QUOTE = 2U, IN_COMMENT = 4U };

fold_state state_from(unsigned flags, unsigned chunk_used) noexcept {
    fold_state state;
    state.escape_next = (flags & ESCAPE_NEXT) != 0;
    state.in_quote = (flags & IN_QUOTE) != 0;
    state.in_comment = (flags & IN_COMMENT) != 0;
    state.chunk_used = static_cast<std::uint16_t>(chunk_used);
    return state;
}

unsigned flags_of(const fold_state& state) noexcept {
    return (state.escape_next ? ESCAPE_NEXT : 0U) | (state.in_quote ? IN_QUOTE : 0U) |
           (state.in_comment ? IN_COMMENT : 0U);
}

fold_state load(const casefold_stream& stream) noexcept {
    return state_from(stream.casefold_private[0], stream.casefold_private[1]);
}

void store(casefold_stream& stream, const fold_state& state) noexcept {
    stream.casefold_private[0] = flags_of(state);
    stream.casefold_private[1] = state.chunk_used;
}

// The saved form, as casefold.h lays it out for every binding: the form's
// number, the scanning bits as they are in the stream's first word, and the
// place in the chunk, low byte first.
constexpr unsigned char SAVED_FORM = 1;

// Whether a stream can stand where `state` says: at most one span open, the
// place inside a chunk, and, at a chunk's start, nothing open (a chunk starts
// in plain text, and its last byte closes whatever is open).
bool reachable(unsigned flags, unsigned chunk_used) noexcept {
    const bool one_or_none = flags == 0 || flags == ESCAPE_NEXT || flags == IN_QUOTE || flags == IN_COMMENT;
    return one_or_none && chunk_used < CHUNK_TEXT_MAX && (chunk_used != 0 || flags == 0);
}

// The piece casefold_protected marks at a time where the marks replace the
// bytes: a whole number of blocks, small enough for the stack, large
// enough that the pieces cost nothing beside the marking.
constexpr std::size_t MARKED_IN_PLACE_PIECE = 4096;

// The kernel for this CPU, found on first use. Threads that race to find it
// all find the same one, so a plain atomic is enough: no lock, and nothing
// from the C++ runtime library.
std::atomic<const fold_kernel_entry*> chosen_kernel{nullptr};

}  // namespace

const fold_kernel_entry& api_kernel() noexcept {
    const fold_kernel_entry* entry = chosen_kernel.load(std::memory_order_acquire);
    if (entry == nullptr) [[unlikely]] {
        entry = &best_fold_kernel_entry();
        chosen_kernel.store(entry, std::memory_order_release);
    }
    return *entry;
}

void use_api_kernel(const fold_kernel_entry& kernel) noexcept { chosen_kernel.store(&kernel, std::memory_order_release); }

extern "C" {

void casefold_stream_init(casefold_stream* stream) { *stream = casefold_stream{}; }

void casefold_fold(casefold_stream* stream, char* data, size_t size) {
    if (size == 0) {
        return;
    }
    fold_state state = load(*stream);
    api_kernel().fold(state, data, size);
    store(*stream, state);
}

void casefold_fold_copy(casefold_stream* stream, const char* in, char* out, size_t size) {
    if (size == 0) {
        return;
    }
    fold_state state = load(*stream);
    // The kernel reads `in` and writes `out` in one sweep; onto itself it
    // folds in place, which is the same and does less.
    const fold_kernel_entry& kernel = api_kernel();
    if (in == out) {
        kernel.fold(state, out, size);
    } else {
        kernel.fold_copy(state, in, out, size);
    }
    store(*stream, state);
}

void casefold_protected(casefold_stream* stream, const char* in, unsigned char* mask, size_t size) {
    if (size == 0) {
        return;
    }
    fold_state state = load(*stream);
    const fold_kernel_entry& kernel = api_kernel();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the caller's bytes, as bytes
    if (reinterpret_cast<const unsigned char*>(in) != mask) {
        kernel.mark(state, in, mask, size);
    } else {
        // The kernel reads a block's newlines again after it has written the
        // block's marks, so onto the bytes themselves the marks go by way of
        // a buffer here, a piece at a time, as a stream in pieces.
        alignas(64) unsigned char marks[MARKED_IN_PLACE_PIECE];
        for (std::size_t at = 0; at < size; at += sizeof marks) {
            const std::size_t piece = std::min(sizeof marks, size - at);
            kernel.mark(state, in + at, marks, piece);
            std::memcpy(mask + at, marks, piece);
        }
    }
    store(*stream, state);
}

void casefold_stream_save(const casefold_stream* stream, unsigned char saved[CASEFOLD_STREAM_SAVED_SIZE]) {
    const fold_state state = canonical(load(*stream));
    saved[0] = SAVED_FORM;
    saved[1] = static_cast<unsigned char>(flags_of(state));
    saved[2] = static_cast<unsigned char>(state.chunk_used & 0xFFU);
    saved[3] = static_cast<unsigned char>(state.chunk_used >> 8U);
}

int casefold_stream_restore(casefold_stream* stream, const unsigned char saved[CASEFOLD_STREAM_SAVED_SIZE]) {
    const unsigned flags = saved[1];
    const unsigned chunk_used = saved[2] | (static_cast<unsigned>(saved[3]) << 8U);
    if (saved[0] != SAVED_FORM || !reachable(flags, chunk_used)) {
        return -1;
    }
    casefold_stream restored{};
    store(restored, state_from(flags, chunk_used));
    *stream = restored;
    return 0;
}

const char* casefold_kernel(void) { return api_kernel().name; }

const char* casefold_version(void) { return CASEFOLD_VERSION_STRING; }

}  // extern "C"
