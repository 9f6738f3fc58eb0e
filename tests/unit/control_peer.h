// control_peer.h - a small peer for the control channel tests: listens on an
// ephemeral loopback port and plays one scripted connection in a thread;
// and the messages, words and sockets of the client tests' scripted servers.
#ifndef RATEBENCH_TESTS_CONTROL_PEER_H
#define RATEBENCH_TESTS_CONTROL_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "../e2e/process.h"
#include "netlib.h"

// Reads exactly n bytes, waiting at most timeout_ms for each part; returns
// the bytes read (fewer at end of stream, error or time-out).
inline size_t read_exactly(int fd, void *buf, size_t n, int timeout_ms = 10000) {
    size_t got = 0;
    while (got < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) break;
        ssize_t r = recv(fd, static_cast<char *>(buf) + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// 64 words in network order, as a peer puts them on the wire.
inline std::vector<unsigned char> wire_message(const std::vector<uint32_t> &words) {
    std::vector<unsigned char> bytes(256, 0);
    for (size_t i = 0; i < words.size() && i < 64; i++) {
        uint32_t w = htonl(words[i]);
        memcpy(&bytes[i * 4], &w, 4);
    }
    return bytes;
}

inline uint32_t wire_word(const unsigned char *bytes, int index) {
    uint32_t w;
    memcpy(&w, bytes + index * 4, 4);
    return ntohl(w);
}

// Sends one message of the given words (the rest 0) on conn; a peer that
// has gone does not end the test with a signal.
inline void send_message(int conn, const std::vector<uint32_t> &words) {
    std::vector<unsigned char> wire = wire_message(words);
    send(conn, wire.data(), wire.size(), MSG_NOSIGNAL);
}

// The bits of a float, as a record's word carries them.
inline uint32_t float_word(float f) {
    uint32_t w;
    memcpy(&w, &f, sizeof w);
    return w;
}

// Plays a scripted server's control connection: answers the connectivity
// check itself and gives every other request to run_test, until run_test
// declines one or the connection ends.
inline void play_control(int conn,
                         const std::function<bool(int conn, const unsigned char *message)> &run_test) {
    unsigned char message[256];
    while (read_exactly(conn, message, sizeof message, 20000) == sizeof message) {
        uint32_t type = wire_word(message, 0);
        if (type == REQ_DEBUG_ON || type == REQ_DEBUG_OFF)
            send_message(conn, {RSP_DEBUG_OK});
        else if (!run_test(conn, message))
            return;
    }
}

// A socket of type of the test on 127.0.0.1:*port (0: one the system
// chooses), given in *port; -1 when the port cannot be had.
inline int loopback_socket(int type, int *port) {
    int s = socket(AF_INET, type, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(*port));
    socklen_t len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return s;
}

// A listening socket of the test on 127.0.0.1:*port, as loopback_socket.
inline int loopback_listener(int *port) {
    int s = loopback_socket(SOCK_STREAM, port);
    if (s >= 0 && listen(s, 16) != 0) {
        close(s);
        return -1;
    }
    return s;
}

class ControlPeer {
public:
    // script gets the accepted connection; the peer closes it afterwards.
    explicit ControlPeer(std::function<void(int)> script) {
        listener_ = loopback_listener(&port_);
        thread_ = std::thread([this, script] {
            struct pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) return;
            int conn = accept(listener_, nullptr, nullptr);
            if (conn < 0) return;
            script(conn);
            close(conn);
        });
    }
    ~ControlPeer() {
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_;
    int port_ = 0;
    std::thread thread_;
};

#endif
