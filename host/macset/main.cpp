// main.cpp - macset: sends one configuration command to the agent on the
// board and waits until the board reports that it is ready.
#include "macset.h"

int main(int argc, char **argv) {
    return MacsetMain(argc, argv);
}
