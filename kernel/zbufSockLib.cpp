// zbufSockLib.cpp - the zero-copy socket calls, as a copying layer: the host
// stack has no zero-copy socket interface, so a send copies the caller's
// buffer into the stack and a receive copies into a buffer of our own that
// the caller releases with zbufDelete. The buffers given out and not yet
// released are kept in a table, so that a release or a use of a buffer that
// is not (or no longer) the caller's is refused without touching it, and a
// buffer never released shows (zbufOutstanding).
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <mutex>
#include <unordered_set>

#include "core.h"
#include "vxhost.h"

extern "C" ssize_t __real_recvfrom(int, void *, size_t, int, struct sockaddr *, socklen_t *);
extern "C" ssize_t __real_send(int, const void *, size_t, int);

namespace {

// Board flag bits and their host values.
constexpr struct {
    int board;
    int host;
} kFlagMap[] = {
    {ZBUF_MSG_OOB, MSG_OOB},         {ZBUF_MSG_PEEK, MSG_PEEK},
    {ZBUF_MSG_DONTROUTE, MSG_DONTROUTE}, {ZBUF_MSG_WAITALL, MSG_WAITALL},
    {ZBUF_MSG_DONTWAIT, MSG_DONTWAIT},
};

// Host flags for board flags; -1 for a bit the board does not define.
int host_flags(int board_flags) {
    int host = 0;
    for (const auto &f : kFlagMap) {
        if (board_flags & f.board) {
            host |= f.host;
            board_flags &= ~f.board;
        }
    }
    return board_flags == 0 ? host : -1;
}

}  // namespace

struct zbuf {
    int length;
    char data[1];
};

namespace {

std::mutex outstanding_lock;
std::unordered_set<ZBUF_ID> outstanding;
unsigned long misuse_count;

bool is_outstanding(ZBUF_ID z) {
    std::lock_guard<std::mutex> hold(outstanding_lock);
    if (outstanding.count(z) != 0) return true;
    misuse_count++;
    return false;
}

}  // namespace

extern "C" {

int zbufSockBufSend(int s, char *buf, int bufLen, VOIDFUNCPTR freeRtn, _Vx_usr_arg_t freeArg,
                    int flags) {
    int hflags = host_flags(flags);
    if (hflags < 0 || bufLen < 0 || buf == nullptr) {
        errno = EINVAL;
        return ERROR;
    }
    vx_checkpoint();
    ssize_t sent = __real_send(s, buf, static_cast<size_t>(bufLen), hflags | MSG_NOSIGNAL);
    int saved = errno;
    if (freeRtn != nullptr) freeRtn(freeArg);
    if (sent < 0) {
        if (saved == EINTR) vx_checkpoint();
        errno = saved;
        return ERROR;
    }
    return static_cast<int>(sent);
}

ZBUF_ID zbufSockRecv(int s, int flags, int *pLen) {
    return zbufSockRecvfrom(s, flags, pLen, nullptr, nullptr);
}

ZBUF_ID zbufSockRecvfrom(int s, int flags, int *pLen, struct sockaddr *from, int *pFromLen) {
    if (pLen == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int hflags = host_flags(flags);
    if (hflags < 0 || *pLen <= 0) {
        *pLen = -1;
        errno = EINVAL;
        return nullptr;
    }
    // A pending deletion takes effect before the buffer is there to lose.
    vx_checkpoint();
    ZBUF_ID z = static_cast<ZBUF_ID>(malloc(sizeof(zbuf) + static_cast<size_t>(*pLen)));
    if (z == nullptr) {
        *pLen = -1;
        errno = ENOBUFS;
        return nullptr;
    }
    socklen_t from_len = pFromLen != nullptr ? static_cast<socklen_t>(*pFromLen) : 0;
    ssize_t got = __real_recvfrom(s, z->data, static_cast<size_t>(*pLen), hflags, from,
                                  pFromLen != nullptr ? &from_len : nullptr);
    if (got >= 0 && pFromLen != nullptr) *pFromLen = static_cast<int>(from_len);
    if (got <= 0) {
        int saved = errno;
        free(z);
        if (got < 0 && saved == EINTR) vx_checkpoint();
        errno = saved;
        *pLen = got < 0 ? -1 : 0;
        return nullptr;
    }
    z->length = static_cast<int>(got);
    *pLen = z->length;
    std::lock_guard<std::mutex> hold(outstanding_lock);
    outstanding.insert(z);
    return z;
}

STATUS zbufDelete(ZBUF_ID z) {
    {
        std::lock_guard<std::mutex> hold(outstanding_lock);
        if (outstanding.erase(z) == 0) {
            misuse_count++;
            return ERROR;
        }
    }
    free(z);
    return OK;
}

char *zbufData(ZBUF_ID z) { return is_outstanding(z) ? z->data : nullptr; }

int zbufLength(ZBUF_ID z) { return is_outstanding(z) ? z->length : ERROR; }

int zbufOutstanding(void) {
    std::lock_guard<std::mutex> hold(outstanding_lock);
    return static_cast<int>(outstanding.size());
}

unsigned long zbufMisuses(void) {
    std::lock_guard<std::mutex> hold(outstanding_lock);
    return misuse_count;
}

}  // extern "C"
