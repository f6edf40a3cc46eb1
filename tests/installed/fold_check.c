/* A C99 program built against an installed casefold, with only what
 * pkg-config prints: folds a text whole, in place in pieces, and copying in
 * pieces, and checks each against the folded text written out by hand. */
#include <stdio.h>
#include <string.h>

#include <casefold.h>

static const char text[] = "Hello \"WORLD\" % KEEP THIS\nSHOUT !QUIETLY\nNUL \0 IN \"OPEN QUOTE\nEND";
static const char folded[] = "hello \"WORLD\" % KEEP THIS\nshout !Quietly\nnul \0 in \"OPEN QUOTE\nend";

static int check(const char *what, const char *out) {
    if (memcmp(out, folded, sizeof text) != 0) {
        fprintf(stderr, "fold_check: %s gave the wrong bytes\n", what);
        return 1;
    }
    return 0;
}

int main(void) {
    char buffer[sizeof text];
    char copy[sizeof text];
    casefold_stream whole = CASEFOLD_STREAM_INIT;
    casefold_stream pieces;
    casefold_stream copied;
    char version[32];
    size_t at;
    int failures = 0;

    memcpy(buffer, text, sizeof text);
    casefold_fold(&whole, buffer, sizeof text);
    failures += check("casefold_fold, whole", buffer);

    memcpy(buffer, text, sizeof text);
    casefold_stream_init(&pieces);
    casefold_stream_init(&copied);
    for (at = 0; at < sizeof text; at += 7) {
        size_t size = sizeof text - at < 7 ? sizeof text - at : 7;
        casefold_fold(&pieces, buffer + at, size);
        casefold_fold_copy(&copied, text + at, copy + at, size);
    }
    failures += check("casefold_fold, in pieces", buffer);
    failures += check("casefold_fold_copy, in pieces", copy);

    snprintf(version, sizeof version, "%d.%d.%d", CASEFOLD_VERSION_MAJOR, CASEFOLD_VERSION_MINOR,
             CASEFOLD_VERSION_PATCH);
    if (strcmp(casefold_version(), version) != 0) {
        fprintf(stderr, "fold_check: library %s, header %s\n", casefold_version(), version);
        ++failures;
    }
    printf("casefold %s, kernel %s\n", casefold_version(), casefold_kernel());
    return failures != 0;
}
