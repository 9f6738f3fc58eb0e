// netShow.cpp - the network pool displays, with the host stack's figures
// (its socket counts and buffer memory as the host kernel reports them).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vxkernel.h"

namespace {

// Prints the lines of a /proc file that start with one of the prefixes.
void show_lines(const char *path, const char *const *prefixes) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        printf("  %s: not available\n", path);
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr)
        for (const char *const *p = prefixes; *p != nullptr; p++)
            if (strncmp(line, *p, strlen(*p)) == 0) printf("  %s", line);
    fclose(f);
}

void show_limit(const char *label, const char *path) {
    FILE *f = fopen(path, "r");
    char value[128] = "not available\n";
    if (f != nullptr) {
        if (fgets(value, sizeof value, f) == nullptr) snprintf(value, sizeof value, "?\n");
        fclose(f);
    }
    printf("  %s %s", label, value);
}

}  // namespace

extern "C" {

void netStackSysPoolShow(void) {
    static const char *const prefixes[] = {"sockets:", "TCP:", "UDP:", "RAW:", "FRAG:", nullptr};
    printf("system pool (host network stack, sockets in use):\n");
    show_lines("/proc/net/sockstat", prefixes);
    fflush(stdout);
}

void netStackDataPoolShow(void) {
    static const char *const prefixes[] = {"TCP:", "UDP:", nullptr};
    printf("data pool (host network stack, buffer memory in pages of %ld bytes):\n",
           sysconf(_SC_PAGESIZE));
    show_lines("/proc/net/sockstat", prefixes);
    show_limit("tcp_mem (min pressure max):", "/proc/sys/net/ipv4/tcp_mem");
    show_limit("udp_mem (min pressure max):", "/proc/sys/net/ipv4/udp_mem");
    fflush(stdout);
}

}  // extern "C"
