// A C++ program built against an installed casefold found with
// find_package(casefold 1 CONFIG): folds lines as they come, each a piece of
// one stream, and checks the whole against the folded text written by hand.
#include <casefold.h>

#include <cstdio>
#include <string>
#include <string_view>

int main() {
    constexpr std::string_view lines[] = {"int Main() { ", "return PRINT(\"HELLO\"); % SAYS HI\n",
                                          "} !EOF\n", "\"OPEN QUOTE\nLAST LINE"};
    constexpr std::string_view folded = "int main() { return print(\"HELLO\"); % SAYS HI\n} !Eof\n\"OPEN QUOTE\nlast line";
    casefold_stream stream = CASEFOLD_STREAM_INIT;
    std::string out;
    for (const std::string_view line : lines) {
        std::string piece(line.size(), '\0');
        casefold_fold_copy(&stream, line.data(), piece.data(), line.size());
        out += piece;
    }
    if (out != folded) {
        std::fprintf(stderr, "fold_check_cpp: wrong bytes: %s\n", out.c_str());
        return 1;
    }
    std::printf("casefold %s, kernel %s\n", casefold_version(), casefold_kernel());
    return 0;
}
