// The server entry inside one board: listener, request task, hook, stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>

#include <atomic>
#include <string>

#include "server_board.h"
#include "netlib_vxworks.h"
#include "nettest_bsd.h"
#include "ratebenchd.h"

namespace {

using testing::HasSubstr;

// The server's own lines go to standard output; each test takes them with
// out(), and TearDown lets go of the capture whatever happened, showing
// what was captured when the test failed.
class Server : public ServerBoard {
protected:
    void SetUp() override {
        ServerBoard::SetUp();
        testing::internal::CaptureStdout();
        capturing_ = true;
    }
    void TearDown() override {
        // Whatever the server's tasks still log belongs to this test.
        kill_ratebenchd();
        logFlush();
        if (capturing_) {
            std::string rest = out();
            if (HasFailure()) fprintf(stderr, "%s", rest.c_str());
        }
    }
    std::string out() {
        capturing_ = false;
        return testing::internal::GetCapturedStdout();
    }
    bool capturing_ = false;
};

TEST_F(Server, KillEndsListenerAndRequestTaskAndClosesTheirSockets) {
    kill_ratebenchd();  // no server yet: nothing happens
    int port = free_port();
    start("-p " + std::to_string(port), port);
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    uint32_t words[64] = {htonl(REQ_DEBUG_OFF)};
    ASSERT_EQ(send(client, words, sizeof words, 0), static_cast<ssize_t>(sizeof words));
    ASSERT_TRUE(answered(client, 5000));
    ASSERT_EQ(recv(client, words, sizeof words, MSG_WAITALL), static_cast<ssize_t>(sizeof words));
    // Recorded before the listener took its first connection.
    int listener = ratebenchd_tid;
    EXPECT_EQ(listener, run_.tid);
    int request_task = request_task_id();
    ASSERT_GT(request_task, 0);
    EXPECT_EQ(taskIdVerify(request_task), OK);

    kill_ratebenchd();
    EXPECT_EQ(taskIdVerify(listener), ERROR);
    EXPECT_EQ(taskIdVerify(request_task), ERROR);
    EXPECT_EQ(ratebenchd_tid, -1);
    EXPECT_EQ(request_task_id(), -1);
    // The control connection is closed, and nobody listens any more.
    ASSERT_TRUE(answered(client, 5000));
    EXPECT_EQ(recv(client, words, sizeof words, 0), 0);
    EXPECT_EQ(connect_loopback(port), -1);
    close(client);
    int status = -1;
    EXPECT_EQ(taskWait(run_.tid, &status), OK);

    kill_ratebenchd();  // a second stop does nothing
    std::string said = out();
    EXPECT_EQ(said, "Starting ratebenchd at port " + std::to_string(port) + "\n");
}

// The server probes an idle control connection, so that a peer that has
// vanished without a word is given up within about a minute.
TEST_F(Server, ControlConnectionsProbeTheirPeerWithinAMinute) {
    int port = free_port();
    start("-p " + std::to_string(port), port);
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    uint32_t words[64] = {REQ_DEBUG_OFF};
    ASSERT_TRUE(exchange(client, words));
    int accepted = peek(server_sock);
    int on = 0, idle = 0, interval = 0, count = 0;
    socklen_t len = sizeof on;
    getsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    getsockopt(accepted, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    getsockopt(accepted, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    getsockopt(accepted, IPPROTO_TCP, TCP_KEEPCNT, &count, &len);
    EXPECT_EQ(on, 1);
    EXPECT_GT(idle, 0);
    EXPECT_GT(interval, 0);
    EXPECT_GT(count, 0);
    EXPECT_LE(idle + count * interval, 60) << "given up within about a minute";
    close(client);
    kill_ratebenchd();
}

// A request task that is deleted in the middle of a test releases what it
// holds: its data socket is closed, and nothing is left open.
TEST_F(Server, DeletedRequestTaskReleasesItsDataSocket) {
    int port = free_port();
    int before = open_descriptors();
    start("-p " + std::to_string(port), port);
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    // A stream test that the client never connects to: the server half waits
    // for the data connection.
    uint32_t words[64] = {REQ_TCP_STREAM};
    words[RECORD_WORD(tcp_stream_request_struct, recv_alignment)] = 8;
    ASSERT_TRUE(exchange(client, words));
    ASSERT_EQ(words[1], 0u) << "serv_errno";
    int data_port = static_cast<int>(words[RECORD_WORD(tcp_stream_response_struct, data_port_number)]);
    ASSERT_GT(data_port, 0);
    int probe = connect_loopback(data_port);
    ASSERT_GE(probe, 0) << "the data port listens";
    close(probe);

    kill_ratebenchd();
    EXPECT_EQ(connect_loopback(data_port), -1) << "the data socket was released";
    close(client);
    int status;
    taskWait(run_.tid, &status);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Server, DebugLevelFollowsTheConnectivityRequests) {
    int port = free_port();
    testing::internal::CaptureStderr();
    start("-d -d -p " + std::to_string(port), port);
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    const struct {
        uint32_t type;
        int level;
    } steps[] = {{REQ_DEBUG_ON, 2}, {REQ_DEBUG_OFF, 1}, {REQ_DEBUG_OFF, 0}, {REQ_DEBUG_ON, 1}};
    for (const auto &s : steps) {
        uint32_t words[64] = {htonl(s.type)};
        ASSERT_EQ(send(client, words, sizeof words, 0), static_cast<ssize_t>(sizeof words));
        ASSERT_TRUE(answered(client, 5000));
        ASSERT_EQ(recv(client, words, sizeof words, MSG_WAITALL), static_cast<ssize_t>(sizeof words));
        EXPECT_EQ(ntohl(words[0]), static_cast<uint32_t>(RSP_DEBUG_OK));
        EXPECT_EQ(debug, s.level) << s.type;
    }
    close(client);
    kill_ratebenchd();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("request contents:\n"));
}

// Whether this process has a socket listening on port.
bool listening_here(int port) {
    for (int fd = 3; fd < 1024; fd++) {
        struct sockaddr_in addr = {};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
            addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening)
            return true;
    }
    return false;
}

// Without -p the server looks at its standard input: a connection there is
// served in the entry's own task, a closed one ends the entry at once, and
// anything else makes it listen on the default port 12865. When another
// program holds that port, the bind fails there: the server still chose it.
TEST_F(Server, WithoutPortStandardInputDecides) {
    enum Fd0 { kConnection, kClosed, kFile };
    const struct {
        const char *what;
        Fd0 fd0;
    } cases[] = {{"a connection", kConnection}, {"closed", kClosed}, {"a file", kFile}};
    out();  // each case takes its own
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Captured first, so that no capture file takes descriptor 0.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int saved_stdin = dup(0);
        int peer = -1;
        if (c.fd0 == kConnection) {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            dup2(pair[0], 0);
            close(pair[0]);
            peer = pair[1];
            uint32_t words[64] = {htonl(4)};
            ASSERT_EQ(send(peer, words, sizeof words, 0), static_cast<ssize_t>(sizeof words));
            shutdown(peer, SHUT_WR);
        } else if (c.fd0 == kClosed) {
            close(0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            close(null);
        }
        if (c.fd0 == kFile) {
            run_.line = "";
            run_.tid = taskSpawn("tServer", 50, VX_TASK_WAITABLE, 1 << 20, server_task,
                                 reinterpret_cast<_Vx_usr_arg_t>(&run_), 0, 0, 0, 0, 0, 0, 0, 0,
                                 0);
            ASSERT_NE(run_.tid, ERROR);
            bool listened = false;
            for (int i = 0; i < 1000 && !listened && taskIdVerify(run_.tid) == OK; i++) {
                listened = listening_here(12865);
                if (!listened) usleep(10000);
            }
            kill_ratebenchd();
            int status = -1;
            taskWait(run_.tid, &status);
            std::string out = testing::internal::GetCapturedStdout();
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(out, "Starting ratebenchd at port 12865\n");
            EXPECT_TRUE(listened || err == "server_set_up: binding the socket: Address already in use\n")
                << err;
        } else {
            int result = -1;
            EXPECT_EQ(run_in_task([&] { result = ratebenchd(const_cast<char *>(""), 0, 0); }), 0);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            std::string err = testing::internal::GetCapturedStderr();
            if (c.fd0 == kConnection) {
                uint32_t words[64];
                ASSERT_EQ(recv(peer, words, sizeof words, MSG_WAITALL),
                          static_cast<ssize_t>(sizeof words));
                EXPECT_EQ(ntohl(words[1]), static_cast<uint32_t>(UNKNOWN_REQUEST_ERRNO));
                EXPECT_EQ(err, "unknown test number 4\n");
                close(peer);
            } else {
                EXPECT_EQ(err, "");
            }
        }
        dup2(saved_stdin, 0);
        close(saved_stdin);
    }
}

// The data-silence bound, shortened to two seconds for these tests, frees
// the server from a client that sets up a test and never connects, and from
// one that connects and then says nothing: the next client is served.
class SilentClient : public Server {
protected:
    void SetUp() override {
        Server::SetUp();
        ASSERT_EQ(change_module_start([] { data_silence_limit_sec = 2; }), 0);
    }
    void TearDown() override {
        stop_server();
        change_module_start([] { data_silence_limit_sec = DATA_SILENCE_LIMIT_SEC; });
        // A failed assertion leaves the server's standard error captured:
        // let it go first, so that what the test reports can be seen.
        if (capturing_stderr_) {
            std::string err = testing::internal::GetCapturedStderr();
            if (HasFailure()) fprintf(stderr, "%s", err.c_str());
        }
        Server::TearDown();
    }
    void capture_stderr() {
        testing::internal::CaptureStderr();
        capturing_stderr_ = true;
    }
    void release_stderr() {
        testing::internal::GetCapturedStderr();
        capturing_stderr_ = false;
    }
    // The next client's connectivity check is answered within the bound.
    void expect_next_client_served(int port) {
        long long asked = now_ms();
        int next = connect_loopback(port);
        ASSERT_GE(next, 0);
        uint32_t probe[64] = {REQ_DEBUG_OFF};
        EXPECT_TRUE(exchange(next, probe, 20000)) << "the next client is served";
        EXPECT_EQ(probe[0], static_cast<uint32_t>(RSP_DEBUG_OK));
        EXPECT_LT(now_ms() - asked, 15000);
        close(next);
    }
    bool capturing_stderr_ = false;
};

TEST_F(SilentClient, DoesNotHoldTheServer) {
    const struct {
        const char *what;
        uint32_t type;
        bool connects;
    } cases[] = {{"stream, never connects", REQ_TCP_STREAM, false},
                 {"stream, silent", REQ_TCP_STREAM, true},
                 {"request/response, never connects", REQ_TCP_RR, false},
                 {"request/response, silent", REQ_TCP_RR, true}};
    int port = free_port();
    capture_stderr();
    start("-p " + std::to_string(port), port);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int first = connect_loopback(port);
        ASSERT_GE(first, 0);
        // Alignments of 8; ten transactions of 1-byte messages.
        uint32_t words[64] = {c.type};
        size_t port_word;
        if (c.type == REQ_TCP_STREAM) {
            words[RECORD_WORD(tcp_stream_request_struct, recv_alignment)] = 8;
            port_word = RECORD_WORD(tcp_stream_response_struct, data_port_number);
        } else {
            words[RECORD_WORD(tcp_rr_request_struct, recv_alignment)] = 8;
            words[RECORD_WORD(tcp_rr_request_struct, send_alignment)] = 8;
            words[RECORD_WORD(tcp_rr_request_struct, request_size)] = 1;
            words[RECORD_WORD(tcp_rr_request_struct, response_size)] = 1;
            words[RECORD_WORD(tcp_rr_request_struct, test_length)] = static_cast<uint32_t>(-10);
            port_word = RECORD_WORD(tcp_rr_response_struct, data_port_number);
        }
        ASSERT_TRUE(exchange(first, words));
        ASSERT_EQ(words[1], 0u) << "serv_errno";
        int data_port = static_cast<int>(words[port_word]);
        int data = c.connects ? connect_loopback(data_port) : -1;
        if (c.connects) {
            ASSERT_GE(data, 0);
        }

        expect_next_client_served(port);
        if (data >= 0) close(data);
        close(first);
    }
    kill_ratebenchd();
    release_stderr();
}

// A control connection that is kept and says nothing (a client whose task
// ended on a board that lives on) is given up after the same bound.
TEST_F(SilentClient, IdleControlConnectionDoesNotHoldTheServer) {
    int port = free_port();
    capture_stderr();
    start("-p " + std::to_string(port), port);
    int idle = connect_loopback(port);
    ASSERT_GE(idle, 0);
    expect_next_client_served(port);
    close(idle);
    kill_ratebenchd();
    release_stderr();
}

// The local address of a socket of this process bound to port, of the
// given type; INADDR_NONE when there is none.
in_addr_t address_on_port(int port, int type) {
    for (int fd = 0; fd < 1024; fd++) {
        struct sockaddr_in local = {};
        socklen_t len = sizeof local;
        int found_type = 0;
        socklen_t type_len = sizeof found_type;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &found_type, &type_len) == 0 && found_type == type)
            return local.sin_addr.s_addr;
    }
    return INADDR_NONE;
}

// With the host's address for the server set (the launcher's --bind), the
// control listener and the data socket of every test take that address,
// and a control connection to another address of the host is refused.
TEST_F(Server, BindAddressIsTheListenersAndEveryDataSockets) {
    struct in_addr bound;
    inet_pton(AF_INET, "127.0.0.2", &bound);
    server_bind_address = bound.s_addr;
    const struct {
        const char *what;
        uint32_t type;
        int socket_type;
        size_t port_word;
    } cases[] = {
        {"TCP_STREAM", REQ_TCP_STREAM, SOCK_STREAM,
         RECORD_WORD(tcp_stream_response_struct, data_port_number)},
        {"TCP_RR", REQ_TCP_RR, SOCK_STREAM, RECORD_WORD(tcp_rr_response_struct, data_port_number)},
        {"TCP_CRR", REQ_TCP_CRR, SOCK_STREAM,
         RECORD_WORD(tcp_conn_rr_response_struct, data_port_number)},
        {"TCP_CC", REQ_TCP_CC, SOCK_STREAM, RECORD_WORD(tcp_cc_response_struct, data_port_number)},
        {"UDP_STREAM", REQ_UDP_STREAM, SOCK_DGRAM,
         RECORD_WORD(udp_stream_response_struct, data_port_number)},
        {"UDP_RR", REQ_UDP_RR, SOCK_DGRAM, RECORD_WORD(udp_rr_response_struct, data_port_number)},
    };
    int port = free_port();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start("-p " + std::to_string(port), port);
        EXPECT_EQ(address_on_port(port, SOCK_STREAM), bound.s_addr) << "the control listener";
        EXPECT_LT(connect_loopback(port), 0) << "a connection to 127.0.0.1";

        int ctl = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr = bound;
        ASSERT_EQ(connect(ctl, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        // Alignments of 8, messages of 64 bytes, ten transactions or a
        // second.
        uint32_t words[64] = {c.type};
        if (c.type == REQ_TCP_STREAM) {
            words[RECORD_WORD(tcp_stream_request_struct, recv_alignment)] = 8;
        } else if (c.type == REQ_UDP_STREAM) {
            words[RECORD_WORD(udp_stream_request_struct, message_size)] = 64;
            words[RECORD_WORD(udp_stream_request_struct, recv_alignment)] = 8;
            words[RECORD_WORD(udp_stream_request_struct, test_length)] = 1;
        } else {
            words[RECORD_WORD(tcp_rr_request_struct, recv_alignment)] = 8;
            words[RECORD_WORD(tcp_rr_request_struct, send_alignment)] = 8;
            words[RECORD_WORD(tcp_rr_request_struct, request_size)] = 64;
            words[RECORD_WORD(tcp_rr_request_struct, response_size)] = 64;
            words[RECORD_WORD(tcp_rr_request_struct, test_length)] = static_cast<uint32_t>(-10);
        }
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u) << "serv_errno";
        EXPECT_EQ(address_on_port(static_cast<int>(words[c.port_word]), c.socket_type),
                  bound.s_addr)
            << "the data socket";
        close(ctl);
        stop_server();
    }
    server_bind_address = htonl(INADDR_ANY);
}

}  // namespace
