// The server entry inside one board: listener, request task, hook, stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>

#include <atomic>
#include <string>

#include "server_board.h"
#include "netlib_vxworks.h"
#include "ratebenchd.h"

namespace {

using testing::HasSubstr;

class Server : public ServerBoard {};

TEST_F(Server, KillEndsListenerAndRequestTaskAndClosesTheirSockets) {
    kill_ratebenchd();  // no server yet: nothing happens
    int port = free_port();
    testing::internal::CaptureStdout();
    start("-p " + std::to_string(port), port);
    int listener = ratebenchd_tid;
    EXPECT_EQ(listener, run_.tid);

    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    uint32_t words[64] = {htonl(REQ_DEBUG_OFF)};
    ASSERT_EQ(send(client, words, sizeof words, 0), static_cast<ssize_t>(sizeof words));
    ASSERT_TRUE(answered(client, 5000));
    ASSERT_EQ(recv(client, words, sizeof words, MSG_WAITALL), static_cast<ssize_t>(sizeof words));
    int request_task = ratebenchd_process_request_tid;
    ASSERT_GT(request_task, 0);
    EXPECT_EQ(taskIdVerify(request_task), OK);

    kill_ratebenchd();
    EXPECT_EQ(taskIdVerify(listener), ERROR);
    EXPECT_EQ(taskIdVerify(request_task), ERROR);
    EXPECT_EQ(ratebenchd_tid, -1);
    EXPECT_EQ(ratebenchd_process_request_tid, -1);
    // The control connection is closed, and nobody listens any more.
    ASSERT_TRUE(answered(client, 5000));
    EXPECT_EQ(recv(client, words, sizeof words, 0), 0);
    EXPECT_EQ(connect_loopback(port), -1);
    close(client);
    int status = -1;
    EXPECT_EQ(taskWait(run_.tid, &status), OK);

    kill_ratebenchd();  // a second stop does nothing
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Starting ratebenchd at port " + std::to_string(port) + "\n");
}

TEST_F(Server, ControlConnectionsAreKeptAliveSoAVanishedPeerEndsThem) {
    int port = free_port();
    testing::internal::CaptureStdout();
    start("-p " + std::to_string(port), port);
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    uint32_t words[64] = {REQ_DEBUG_OFF};
    ASSERT_TRUE(exchange(client, words));
    int on = 0, idle = 0, count = 0;
    socklen_t len = sizeof on;
    getsockopt(server_sock, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    getsockopt(server_sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    getsockopt(server_sock, IPPROTO_TCP, TCP_KEEPCNT, &count, &len);
    EXPECT_EQ(on, 1);
    EXPECT_GT(idle, 0);
    EXPECT_LE(idle + count * 5, 60) << "given up within about a minute";
    close(client);
    kill_ratebenchd();
    testing::internal::GetCapturedStdout();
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
    uint32_t words[64] = {REQ_TCP_STREAM, 0, 0, 0, 0, 8, 0};
    ASSERT_TRUE(exchange(client, words));
    ASSERT_EQ(words[1], 0u) << "serv_errno";
    int data_port = static_cast<int>(words[2 + 6]);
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

TEST_F(Server, InheritedConnectionIsServedInTheEntrysTask) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int saved_stdin = dup(0);
    dup2(pair[0], 0);
    close(pair[0]);
    uint32_t words[64] = {htonl(4)};
    ASSERT_EQ(send(pair[1], words, sizeof words, 0), static_cast<ssize_t>(sizeof words));
    shutdown(pair[1], SHUT_WR);
    testing::internal::CaptureStderr();
    int result = -1;
    EXPECT_EQ(run_in_task([&] { result = ratebenchd(const_cast<char *>(""), 0, 0); }), 0);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(recv(pair[1], words, sizeof words, MSG_WAITALL), static_cast<ssize_t>(sizeof words));
    EXPECT_EQ(ntohl(words[1]), static_cast<uint32_t>(UNKNOWN_REQUEST_ERRNO));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown test number 4\n");
    dup2(saved_stdin, 0);
    close(pair[1]);
}

TEST_F(Server, ClosedStandardInputReturnsAtOnce) {
    close(0);
    int result = -1;
    EXPECT_EQ(run_in_task([&] { result = ratebenchd(const_cast<char *>(""), 0, 0); }), 0);
    EXPECT_EQ(result, 0);
}

TEST_F(Server, WithoutPortAndSocketItListensOnTheDefaultPort) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    testing::internal::CaptureStdout();
    start("", 12865);
    kill_ratebenchd();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting ratebenchd at port 12865\n");
}

}  // namespace
