#include "protected_bytes.hpp"

#include "fold.hpp"

void mark_protected(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept {
    // The folding kernels keep following escapes inside quotes and comments,
    // and quotes inside comments, where they mean nothing; here the span
    // that is open decides alone.
    state = canonical(state);
    for (std::size_t at = 0; at < size; ++at) {
        const char byte = in[at];
        bool kept = true;
        if (state.in_comment) {
            // Nothing inside a comment means anything; it ends with the chunk.
        } else if (state.in_quote) {
            // Only a quote ends a quoted span, and it belongs to the span.
            state.in_quote = byte != '"';
        } else if (state.escape_next) {
            // The second byte of an escape pair is never interpreted.
            state.escape_next = false;
        } else if (byte == '%') {
            state.in_comment = true;
        } else if (byte == '!') {
            state.escape_next = true;
        } else if (byte == '"') {
            state.in_quote = true;
        } else {
            kept = false;
        }
        mask[at] = kept ? 1 : 0;
        // Protection never reaches from one chunk into the next.
        ++state.chunk_used;
        if (byte == '\n' || state.chunk_used == CHUNK_TEXT_MAX) {
            state = fold_state{};
        }
    }
}
