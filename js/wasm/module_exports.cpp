// What the WebAssembly modules give the JavaScript package (js/src/) besides
// casefold.h's own functions: one work area in the module's memory, made when
// the module is and never moved, so that the caller needs no allocator. A
// caller copies a stream's saved form into it, restores the one stream from
// that, copies in a piece of at most casefold_wasm_buffer_size() bytes, folds
// it there in place, copies it out, and saves the stream again; however much
// it folds, the module's memory stays the size it was made with. A fresh
// stream's saved form is casefold_stream_init() and casefold_stream_save()
// into the same area.
#include "casefold.h"

namespace {

// Large enough that the cost of a call from JavaScript vanishes beside the
// folding, small enough that the piece stays in the CPU's second-level cache
// while it is copied in, folded and copied out.
constexpr size_t WORK_BUFFER_SIZE = size_t{128} * 1024;

struct work_area {
    casefold_stream stream;
    unsigned char saved[CASEFOLD_STREAM_SAVED_SIZE];
    alignas(64) unsigned char buffer[WORK_BUFFER_SIZE];
};

// The module's one instance of it; a module instance runs one call at a time.
work_area work;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): the module's own memory

}  // namespace

extern "C" {

// The one stream a caller folds with; restored from a saved form first.
__attribute__((export_name("casefold_wasm_stream"))) casefold_stream* casefold_wasm_stream(void) {
    return &work.stream;
}

// Room for one saved form, and its size, CASEFOLD_STREAM_SAVED_SIZE bytes.
__attribute__((export_name("casefold_wasm_saved"))) unsigned char* casefold_wasm_saved(void) { return work.saved; }

__attribute__((export_name("casefold_wasm_saved_size"))) size_t casefold_wasm_saved_size(void) {
    return CASEFOLD_STREAM_SAVED_SIZE;
}

// The work buffer, and its size.
__attribute__((export_name("casefold_wasm_buffer"))) unsigned char* casefold_wasm_buffer(void) {
    return work.buffer;
}

__attribute__((export_name("casefold_wasm_buffer_size"))) size_t casefold_wasm_buffer_size(void) {
    return WORK_BUFFER_SIZE;
}

}  // extern "C"
