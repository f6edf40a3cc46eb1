// The forms in which a stream is handed to a folder, piece by piece: folded
// in place; copied from an input that must stay as it is to an output of its
// own; copied onto itself (the input is the output); or each piece in the
// next of those three. Shared by the tests of the kernels and of the public
// API, which fold the same way at two levels, and by the fuzzer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

enum class fold_form { in_place, copy, copy_onto_itself, mixed };

inline const char* form_name(fold_form form) {
    switch (form) {
    case fold_form::in_place:
        return "in place";
    case fold_form::copy:
        return "copy";
    case fold_form::copy_onto_itself:
        return "copy onto itself";
    case fold_form::mixed:
        return "mixed";
    }
    return "unknown";
}

// Names the form in test output instead of dumping its bytes.
inline void PrintTo(fold_form form, std::ostream* out) { *out << form_name(form); }

// For test names: nothing for in place, which is what a kernel's name alone
// has always meant, else "_copy" and so on.
inline std::string form_suffix(fold_form form) {
    if (form == fold_form::in_place) {
        return "";
    }
    std::string suffix = std::string("_") + form_name(form);
    std::replace(suffix.begin(), suffix.end(), ' ', '_');
    return suffix;
}

struct folded {
    std::string text;   // the bytes out
    std::string fault;  // what the folder did that it must not, or empty
};

// Folds `input` in pieces of the sizes `next_piece` gives, in `form`:
// `fold(data, size)` folds a piece in place and `fold_copy(in, out, size)`
// copies one, both carrying the stream's state from piece to piece. An
// empty input is handed over once, as an empty piece. The input of a copy
// must come out as it went in, and nothing may be written in the guard
// bytes on either side of the output.
template <class Fold, class FoldCopy, class PieceSizes>
folded fold_in_form(const std::string& input, fold_form form, Fold fold, FoldCopy fold_copy, PieceSizes next_piece) {
    constexpr std::size_t GUARD = 64;
    constexpr char UNTOUCHED = '\xA5';
    const std::string in = input;
    std::string out(GUARD + input.size() + GUARD, UNTOUCHED);
    std::size_t at = 0;
    for (unsigned piece_number = 0; at < input.size() || piece_number == 0; ++piece_number) {
        const std::size_t size = std::min<std::size_t>(next_piece(), input.size() - at);
        const fold_form this_piece = form == fold_form::mixed ? static_cast<fold_form>(piece_number % 3) : form;
        char* const target = out.data() + GUARD + at;
        switch (this_piece) {
        case fold_form::in_place:
            std::memcpy(target, in.data() + at, size);
            fold(target, size);
            break;
        case fold_form::copy:
            fold_copy(in.data() + at, target, size);
            break;
        case fold_form::copy_onto_itself:
            std::memcpy(target, in.data() + at, size);
            fold_copy(target, target, size);
            break;
        case fold_form::mixed:
            break;
        }
        at += size;
    }
    const std::string guard(GUARD, UNTOUCHED);
    folded result{out.substr(GUARD, input.size()), ""};
    if (in != input) {
        result.fault = "the input was changed";
    } else if (out.compare(0, GUARD, guard) != 0) {
        result.fault = "written before the output";
    } else if (out.compare(GUARD + input.size(), GUARD, guard) != 0) {
        result.fault = "written after the output";
    }
    return result;
}
