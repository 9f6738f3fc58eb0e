// rbshell - the target shell of a simulated board:
//   rbshell [--cpu N] COMMAND...      each argument one line, in order
//   rbshell [--cpu N] --file FILE     the lines of a file
//   rbshell [--cpu N]                 the lines of standard input, with the
//                                     prompt "-> " when it is a terminal
//   rbshell --help | --version
// Every line runs, whatever became of the one before. The exit status is 2
// when a line was refused, else 1 when a command's task ended before it
// returned, else 0. The board takes processor N, by default the first one
// that no other board holds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board_shell.h"
#include "cpu_claim.h"
#include "ratebench_version.h"

namespace {

int worst_status = 0;

const char kHelp[] =
    "Usage: rbshell [--cpu N] [COMMAND...]\n"
    "       rbshell [--cpu N] --file FILE\n"
    "\n"
    "The target shell of a simulated board. Each COMMAND argument is one line;\n"
    "with --file, the lines of FILE; with neither, the lines of standard input,\n"
    "with the prompt \"-> \" when it is a terminal. Every line runs, whatever\n"
    "became of the one before; \"help\" lists the commands.\n"
    "\n"
    "    --cpu N           Run the board on processor N (default: the first free one)\n"
    "    --file FILE       Read the lines from FILE\n"
    "    --help            Display this text\n"
    "    --version         Display the version\n"
    "\n"
    "Exit status: 2 when a line was refused, else 1 when a command's task ended\n"
    "before it returned, else 0.\n";

// False when the shell is to end.
bool run(const char *line) {
    shell_outcome outcome = board_run_line(line);
    if (outcome == SHELL_REFUSED) worst_status = 2;
    if (outcome == SHELL_TASK_ENDED && worst_status == 0) worst_status = 1;
    return outcome != SHELL_EXIT;
}

void run_stream(FILE *in, bool prompt) {
    char *line = nullptr;
    size_t size = 0;
    for (;;) {
        if (prompt) {
            fputs("-> ", stdout);
            fflush(stdout);
        }
        if (getline(&line, &size, in) < 0 || !run(line)) break;
    }
    free(line);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        fputs(kHelp, stdout);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("rbshell %s\n", RATEBENCH_VERSION);
        return 0;
    }
    int cpu = -1;
    const char *file = nullptr;
    int first = 1;
    for (; first + 1 < argc; first += 2) {
        if (strcmp(argv[first], "--cpu") == 0)
            cpu = atoi(argv[first + 1]);
        else if (strcmp(argv[first], "--file") == 0)
            file = argv[first + 1];
        else
            break;
    }
    if (first < argc && (strncmp(argv[first], "--", 2) == 0 || file != nullptr)) {
        fprintf(stderr, "usage: rbshell [--cpu N] [--file FILE | COMMAND...]\n");
        return 2;
    }
    FILE *in = nullptr;
    if (file != nullptr && (in = fopen(file, "r")) == nullptr) {
        perror(file);
        return 2;
    }
    if (board_start(claim_cpu("rbshell", cpu)) != 0) return 1;
    if (in != nullptr) {
        run_stream(in, false);
        fclose(in);
    } else if (first < argc) {
        for (int i = first; i < argc && run(argv[i]); i++) {
        }
    } else {
        run_stream(stdin, isatty(0) != 0);
    }
    board_stop();
    return worst_status;
}
