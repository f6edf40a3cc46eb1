// The library's public functions: the streaming engine behind casefold.h.
#include "casefold.h"

#include <atomic>

#include "api_kernel.hpp"
#include "fold_stream.hpp"

namespace {

// The caller's stream holds the engine's state in its private words: the
// three scanning bits in the first, the place in the chunk in the second.
// All zero is a fresh stream.
enum : unsigned { ESCAPE_NEXT = 1U, IN_QUOTE = 2U, IN_COMMENT = 4U };

fold_state load(const casefold_stream& stream) noexcept {
    const unsigned flags = stream.casefold_private[0];
    fold_state state;
    state.escape_next = (flags & ESCAPE_NEXT) != 0;
    state.in_quote = (flags & IN_QUOTE) != 0;
    state.in_comment = (flags & IN_COMMENT) != 0;
    state.chunk_used = static_cast<std::uint16_t>(stream.casefold_private[1]);
    return state;
}

void store(casefold_stream& stream, const fold_state& state) noexcept {
    stream.casefold_private[0] = (state.escape_next ? ESCAPE_NEXT : 0U) | (state.in_quote ? IN_QUOTE : 0U) |
                                 (state.in_comment ? IN_COMMENT : 0U);
    stream.casefold_private[1] = state.chunk_used;
}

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

const char* casefold_kernel(void) { return api_kernel().name; }

const char* casefold_version(void) { return CASEFOLD_VERSION_STRING; }

}  // extern "C"
