// getopt.cpp - the module's own option scanner.
#include "getopt.h"

#include <stdio.h>
#include <string.h>

// Both start as init_getopt leaves them, so that the reset at the start of a
// run, which restores the initialised data, leaves a scan ready to begin.
RUN_INIT int rb_optind = 1;
RUN_INIT int rb_opterr = 1;
RUN_ZERO char *rb_optarg;
RUN_ZERO int rb_optopt;
RUN_INIT const char *place = "";

void init_getopt() {
    rb_opterr = 1;
    rb_optind = 1;
    place = "";
}

int rb_getopt(int argc, char *const argv[], const char *optstring) {
    rb_optarg = nullptr;
    if (*place == '\0') {
        // A new word: is it an option word at all?
        if (rb_optind >= argc || argv[rb_optind] == nullptr) return -1;
        const char *word = argv[rb_optind];
        if (word[0] != '-' || word[1] == '\0') return -1;
        if (word[1] == '-' && word[2] == '\0') {
            ++rb_optind;
            return -1;
        }
        // No option here is long: a word such as --foo is a misspelt one,
        // named whole rather than as its letters.
        if (word[1] == '-') {
            ++rb_optind;
            rb_optopt = '-';
            if (rb_opterr) fprintf(stderr, "%s: unknown option %s\n", argv[0], word);
            return '?';
        }
        place = word + 1;
    }

    int letter = static_cast<unsigned char>(*place++);
    rb_optopt = letter;
    const char *found = letter == ':' ? nullptr : strchr(optstring, letter);
    if (found == nullptr) {
        if (*place == '\0') ++rb_optind;
        if (rb_opterr) fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], letter);
        return '?';
    }

    if (found[1] != ':') {
        if (*place == '\0') ++rb_optind;
        return letter;
    }

    // The argument is the rest of this word, or else the whole next word.
    if (*place != '\0') {
        rb_optarg = const_cast<char *>(place);
        ++rb_optind;
    } else if (rb_optind + 1 < argc) {
        rb_optarg = argv[rb_optind + 1];
        rb_optind += 2;
    } else {
        ++rb_optind;
        place = "";
        if (rb_opterr)
            fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], letter);
        return '?';
    }
    place = "";
    return letter;
}
