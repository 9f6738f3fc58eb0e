#include "cpu_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum claim_result { CLAIMED, HELD, FAILED };

std::string claim_path(int cpu) {
    const char *dir = getenv("RATEBENCH_LOCK_DIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    return std::string(dir) + "/ratebench-cpu" + std::to_string(cpu) + ".lock";
}

// Opens the claim file, creating it when it is not there. A lock needs no
// more than read access, and a new file is made readable and writable by all,
// so that the boards of every user share one file per processor. Neither a
// link nor anything but a plain file is followed or used.
int open_claim_file(const std::string &path) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    // Another board may create it between the two opens.
    for (int attempt = 0; attempt < 3; attempt++) {
        fd = open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);  // whatever the umask
            break;
        }
        if (errno != EEXIST) break;
    }
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        fd = -1;
    }
    return fd;
}

// Takes the processor's claim for the life of the process: the descriptor
// stays open, and the lock with it.
claim_result try_claim(const char *program, int cpu) {
    std::string path = claim_path(cpu);
    int fd = open_claim_file(path);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return CLAIMED;
    if (fd >= 0 && errno == EWOULDBLOCK) {
        close(fd);
        return HELD;
    }
    fprintf(stderr,
            "%s: cannot claim processor %d (%s: %s): CPU figures will count any other board on it\n",
            program, cpu, path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return FAILED;
}

void warn_held(const char *program, const char *why, int cpu) {
    fprintf(stderr, "%s: %sprocessor %d is held by another board: CPU figures will count its idle task too\n",
            program, why, cpu);
}

}  // namespace

int claim_cpu(const char *program, int cpu) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpu;
    if (cpu >= 0) {
        if (cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed) && try_claim(program, cpu) == HELD)
            warn_held(program, "", cpu);
        return cpu;
    }
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (!CPU_ISSET(c, &allowed)) continue;
        if (first < 0) first = c;
        if (try_claim(program, c) != HELD) return c;
    }
    if (first >= 0) warn_held(program, "no processor is free: ", first);
    return first;
}
