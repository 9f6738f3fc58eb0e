// The server halves of the TCP stream and request/response tests, driven by a
// raw client: what they count, how a timed run ends, whose data connection
// they take, and what a refused or failed request leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "netsh.h"
#include "nettest_bsd.h"
#include "padded_run.h"
#include "server_board.h"

namespace {


class TcpServer : public CapturedServer {
protected:
    void SetUp() override {
        CapturedServer::SetUp();
        start_plain();
    }
};

// Sends chunks on a data connection, ends the stream and waits for the
// server's end of stream; the server's results then follow on control.
void send_stream(int data, const std::vector<int> &chunks) {
    std::vector<char> bytes(65536, 'x');
    for (int n : chunks) ASSERT_EQ(send(data, bytes.data(), static_cast<size_t>(n), 0), n);
    shutdown(data, SHUT_WR);
    ASSERT_TRUE(answered(data, 10000));
    EXPECT_EQ(recv(data, bytes.data(), bytes.size(), 0), 0);
}

// One transaction of 1-byte messages; false when the server stopped.
bool transact(int data) {
    char b = 'q';
    if (send(data, &b, 1, 0) != 1) return false;
    return answered(data, 10000) && recv(data, &b, 1, 0) == 1;
}

TEST_F(TcpServer, StreamCountsEveryByteAndEveryReceiveThatBroughtData) {
    const struct {
        std::vector<int> chunks;
        double bytes;
    } cases[] = {{{4096, 4096, 4096}, 12288}, {{}, 0}, {{1, 65536, 100}, 65637}};
    for (const auto &c : cases) {
        int ctl = control();
        uint32_t words[64];
        tcp_stream_request(words, 0);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[0], static_cast<uint32_t>(RSP_TCP_STREAM));
        ASSERT_EQ(words[1], 0u);
        // Without a receive size the server receives its buffer size at a time.
        EXPECT_EQ(words[RECORD_WORD(tcp_stream_response_struct, receive_size)], words[RECORD_WORD(tcp_stream_response_struct, recv_buf_size)]);
        int data = connect_loopback(static_cast<int>(words[RECORD_WORD(tcp_stream_response_struct, data_port_number)]));
        ASSERT_GE(data, 0);
        send_stream(data, c.chunks);
        ASSERT_TRUE(receive_message(ctl, words));
        EXPECT_EQ(words[0], static_cast<uint32_t>(RSP_TCP_STREAM));
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(words_double(words[RECORD_WORD(tcp_stream_results_struct, bytes_received)], words[RECORD_WORD(tcp_stream_results_struct, bytes_received) + 1]), c.bytes);
        uint32_t recv_calls = words[RECORD_WORD(tcp_stream_results_struct, recv_calls)];
        if (c.bytes == 0) {
            EXPECT_EQ(recv_calls, 0u);
        } else {
            EXPECT_GE(recv_calls, 1u);
            EXPECT_LE(recv_calls, static_cast<uint32_t>(c.bytes));
        }
        close(data);
        close(ctl);
    }
}

TEST_F(TcpServer, StreamReceiveSizeAndRingWidthDefaults) {
    const struct {
        int asked;
        int receive_size;  // without -M, a receive takes the whole buffer
        int width;         // one buffer more than fit in the 64 KiB buffer
    } cases[] = {{0, 65536, 2}, {1000, 1000, 66}};
    for (const auto &c : cases) {
        recv_width = 0;
        int ctl = control();
        uint32_t words[64];
        tcp_stream_request(words, c.asked);
        words[RECORD_WORD(tcp_stream_request_struct, recv_buf_size)] = 65536;
        ASSERT_TRUE(exchange(ctl, words));
        EXPECT_EQ(words[RECORD_WORD(tcp_stream_response_struct, recv_buf_size)], 65536u);
        EXPECT_EQ(static_cast<int>(words[RECORD_WORD(tcp_stream_response_struct, receive_size)]), c.receive_size);
        // The width is this request's own: nothing of it stays for the next.
        EXPECT_EQ(recv_width, 0);
        EXPECT_EQ(default_ring_width(65536, c.receive_size, 8, 0), c.width);
        int data = connect_loopback(static_cast<int>(words[RECORD_WORD(tcp_stream_response_struct, data_port_number)]));
        send_stream(data, {10});
        ASSERT_TRUE(receive_message(ctl, words));
        close(data);
        close(ctl);
    }
}

TEST_F(TcpServer, StreamTakesItsDataConnectionOnlyFromTheControlPeer) {
    int ctl = control();
    uint32_t words[64];
    tcp_stream_request(words, 0);
    ASSERT_TRUE(exchange(ctl, words));
    int data_port = static_cast<int>(words[RECORD_WORD(tcp_stream_response_struct, data_port_number)]);

    int stranger = data_connection(data_port, "127.0.0.2");
    ASSERT_GE(stranger, 0);
    char byte;
    ASSERT_TRUE(answered(stranger, 10000)) << "the stranger's connection is closed";
    EXPECT_LE(recv(stranger, &byte, 1, 0), 0);
    close(stranger);

    int data = data_connection(data_port);
    ASSERT_GE(data, 0);
    send_stream(data, {4096});
    ASSERT_TRUE(receive_message(ctl, words));
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words_double(words[RECORD_WORD(tcp_stream_results_struct, bytes_received)], words[RECORD_WORD(tcp_stream_results_struct, bytes_received) + 1]), 4096.0);
    close(data);
    close(ctl);
}

// One transaction of request bytes out and exactly response bytes back;
// false when the server stopped or answered short.
bool transact_sizes(int data, int request, int response) {
    std::vector<char> bytes(static_cast<size_t>(request > response ? request : response), 'q');
    if (send(data, bytes.data(), static_cast<size_t>(request), 0) != request) return false;
    for (int got = 0; got < response;) {
        if (!answered(data, 10000)) return false;
        ssize_t n = recv(data, bytes.data(), static_cast<size_t>(response - got), 0);
        if (n <= 0) return false;
        got += static_cast<int>(n);
    }
    return true;
}

// A counted run makes exactly its transactions, each response as large as
// asked, whatever the request's size; nothing more follows the last one.
TEST_F(TcpServer, CountedRequestResponseMakesExactlyThatManyTransactions) {
    const struct {
        int request, response, count;
    } cases[] = {{1, 1, 1000}, {7, 3000, 100}, {3000, 7, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << "," << c.response);
        int ctl = control();
        uint32_t words[64];
        tcp_rr_request(words, -c.count);
        words[RECORD_WORD(tcp_rr_request_struct, request_size)] = static_cast<uint32_t>(c.request);
        words[RECORD_WORD(tcp_rr_request_struct, response_size)] = static_cast<uint32_t>(c.response);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[0], static_cast<uint32_t>(RSP_TCP_RR));
        ASSERT_EQ(words[1], 0u);
        EXPECT_EQ(static_cast<int>(words[RECORD_WORD(tcp_rr_response_struct, test_length)]), -c.count)
            << "test_length comes back";
        int data = connect_loopback(static_cast<int>(words[RECORD_WORD(tcp_rr_response_struct, data_port_number)]));
        ASSERT_GE(data, 0);
        for (int i = 0; i < c.count; i++) ASSERT_TRUE(transact_sizes(data, c.request, c.response)) << i;
        ASSERT_TRUE(receive_message(ctl, words));
        // The server closes the data connection: its end, and no byte beyond
        // the responses, comes next.
        char extra;
        ASSERT_TRUE(answered(data, 10000));
        EXPECT_EQ(recv(data, &extra, 1, 0), 0) << "no bytes beyond the responses";
        EXPECT_EQ(words[0], static_cast<uint32_t>(RSP_TCP_RR));
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(words[RECORD_WORD(tcp_rr_results_struct, trans_received)], static_cast<uint32_t>(c.count));
        EXPECT_EQ(words[RECORD_WORD(tcp_rr_results_struct, bytes_received)],
                  static_cast<uint32_t>(c.count * (c.request + c.response)));
        float elapsed = word_float(words[RECORD_WORD(tcp_rr_results_struct, elapsed_time)]);
        EXPECT_GT(elapsed, 0.0f) << "a counted run keeps its whole time";
        EXPECT_LT(elapsed, 4.0f);
        close(data);
        close(ctl);
    }
}

// Keeps requests queued on data and takes every response at once, from two
// threads, until stop or 20 s: the server never waits.
std::vector<std::thread> keep_requests_queued(int data, const std::atomic<bool> *stop) {
    struct timeval look = {0, 200000};
    setsockopt(data, SOL_SOCKET, SO_SNDTIMEO, &look, sizeof look);
    setsockopt(data, SOL_SOCKET, SO_RCVTIMEO, &look, sizeof look);
    long long start = now_ms();
    auto bounded = [=] { return !*stop && now_ms() - start < 20000; };
    std::vector<std::thread> threads;
    threads.emplace_back([=] {
        std::vector<char> bytes(65536, 'q');
        while (bounded())
            if (send(data, bytes.data(), bytes.size(), MSG_NOSIGNAL) == 0) break;
    });
    threads.emplace_back([=] {
        std::vector<char> bytes(65536);
        while (bounded())
            if (recv(data, bytes.data(), bytes.size(), 0) == 0) break;
    });
    return threads;
}

// A timed run's server ends on its timer, five seconds after the client's
// time, and takes those seconds off wherever the timer finds it: blocked in
// a receive (a client that makes one transaction at a time, then stops), or
// between two calls (a client that keeps requests queued).
TEST_F(TcpServer, TimedRequestResponseEndsFiveSecondsLaterWithTheFiveTakenOff) {
    for (bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "requests kept queued" : "one transaction at a time");
        int ctl = control();
        uint32_t words[64];
        tcp_rr_request(words, 1);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        int data = connect_loopback(static_cast<int>(words[RECORD_WORD(tcp_rr_response_struct, data_port_number)]));
        ASSERT_GE(data, 0);
        long long start = now_ms();
        uint32_t made = 0;
        std::atomic<bool> stop{false};
        std::vector<std::thread> client;
        if (queued) {
            client = keep_requests_queued(data, &stop);
        } else {
            while (now_ms() - start < 1000 && transact(data)) made++;
            ASSERT_GT(made, 0u);
        }
        bool results = receive_message(ctl, words, 15000);
        long long ended = now_ms() - start;
        stop = true;
        for (std::thread &t : client) t.join();
        ASSERT_TRUE(results);
        EXPECT_GE(ended, 5500);
        EXPECT_LT(ended, 9000);
        EXPECT_EQ(words[1], 0u);
        uint32_t trans_received = words[RECORD_WORD(tcp_rr_results_struct, trans_received)];
        if (queued) {
            EXPECT_GT(trans_received, 0u);
        } else {
            EXPECT_EQ(trans_received, made);
        }
        float elapsed = word_float(words[RECORD_WORD(tcp_rr_results_struct, elapsed_time)]);
        EXPECT_GT(elapsed, 0.7f);
        EXPECT_LT(elapsed, 1.8f) << "the timer's five seconds were left in";
        close(data);
        close(ctl);
    }
}

// A server board whose CPU figures are judged.
class TcpServerCpu : public TcpServer {};

// A timed run's server measures its CPU until its own timer, five seconds
// past the client's, and spends those seconds idle: its figure covers the
// test's own seconds (PaddedRunCount). The client, on the board's processor
// too, keeps it busy about two thirds of the time.
TEST_F(TcpServerCpu, TimedRequestResponseCpuIsTheBusyShareOfTheTestsOwnSeconds) {
    std::string why = profiler_uncalibrated();
    if (!why.empty()) GTEST_SKIP() << why;
    const int test_length = 5;
    int ctl = control();
    uint32_t words[64];
    tcp_rr_request(words, test_length);
    words[RECORD_WORD(tcp_rr_request_struct, measure_cpu)] = 1;
    ASSERT_TRUE(exchange(ctl, words));
    ASSERT_EQ(words[1], 0u);
    ASSERT_EQ(words[RECORD_WORD(tcp_rr_response_struct, measure_cpu)], 1u) << "the server measures its CPU";

    PaddedRunCount run;
    run.test_began();
    int data = connect_loopback(static_cast<int>(words[RECORD_WORD(tcp_rr_response_struct, data_port_number)]));
    ASSERT_GE(data, 0);
    TIME_STAMP start = TimeStampGet();
    while (TimeStampDiff(start, TimeStampGet()) < test_length) {
        TIME_STAMP burst = TimeStampGet();
        while (TimeStampDiff(burst, TimeStampGet()) < 0.02f) ASSERT_TRUE(transact(data));
        usleep(10000);
    }
    run.test_over();
    ASSERT_TRUE(receive_message(ctl, words, (test_length + 15) * 1000));
    ASSERT_EQ(words[1], 0u);
    float cpu_util = word_float(words[RECORD_WORD(tcp_rr_results_struct, cpu_util)]);
    EXPECT_EQ(run.disagreement(cpu_util), "");
    close(data);
    close(ctl);
}

// A record that would size or place memory badly is answered with EINVAL;
// the request task ends and the next client is served.
TEST_F(TcpServer, UnusableRecordsAreRefusedAndTheNextClientIsServed) {
    const struct {
        const char *what;
        uint32_t type;
        size_t word;
        int value;
    } cases[] = {
        {"stream alignment 0", REQ_TCP_STREAM, RECORD_WORD(tcp_stream_request_struct, recv_alignment), 0},
        {"stream alignment 3", REQ_TCP_STREAM, RECORD_WORD(tcp_stream_request_struct, recv_alignment), 3},
        {"stream alignment -8", REQ_TCP_STREAM, RECORD_WORD(tcp_stream_request_struct, recv_alignment), -8},
        {"stream offset 1 GiB", REQ_TCP_STREAM, RECORD_WORD(tcp_stream_request_struct, recv_offset), 1 << 30},
        {"stream offset -1", REQ_TCP_STREAM, RECORD_WORD(tcp_stream_request_struct, recv_offset), -1},
        {"stream receive size -1", REQ_TCP_STREAM, RECORD_WORD(tcp_stream_request_struct, receive_size), -1},
        {"stream receive size 257 MiB", REQ_TCP_STREAM, RECORD_WORD(tcp_stream_request_struct, receive_size), 257 << 20},
        {"rr request size -5", REQ_TCP_RR, RECORD_WORD(tcp_rr_request_struct, request_size), -5},
        {"rr response size 1 GiB", REQ_TCP_RR, RECORD_WORD(tcp_rr_request_struct, response_size), 1 << 30},
        {"rr send alignment 6", REQ_TCP_RR, RECORD_WORD(tcp_rr_request_struct, send_alignment), 6},
        {"rr receive offset -4", REQ_TCP_RR, RECORD_WORD(tcp_rr_request_struct, recv_offset), -4},
    };
    for (const auto &c : cases) {
        int ctl = control();
        uint32_t words[64];
        if (c.type == REQ_TCP_STREAM)
            tcp_stream_request(words, 0);
        else
            tcp_rr_request(words, -1);
        words[c.word] = static_cast<uint32_t>(c.value);
        ASSERT_TRUE(exchange(ctl, words)) << c.what;
        EXPECT_EQ(words[1], static_cast<uint32_t>(EINVAL)) << c.what;
        ASSERT_TRUE(answered(ctl, 10000)) << c.what;
        EXPECT_EQ(recv(ctl, words, sizeof words, 0), 0) << c.what << ": the request task ended";
        close(ctl);
    }
    int ctl = control();
    uint32_t words[64] = {REQ_DEBUG_OFF};
    ASSERT_TRUE(exchange(ctl, words));
    EXPECT_EQ(words[0], static_cast<uint32_t>(RSP_DEBUG_OK));
    close(ctl);
}

// Bytes in use on the heap. With one arena, every task's allocations are
// counted, whatever thread made them.
size_t heap_in_use() { return mallinfo2().uordblks; }

// Requests that fail, some refused at once, some after the server half had
// built its ring and sockets (the client resets the data connection), leave
// no descriptor and no memory behind.
TEST_F(TcpServer, ThousandFailedRequestsLeaveNothingBehind) {
    mallopt(M_ARENA_MAX, 1);
    auto fail_one = [&](int i) {
        SCOPED_TRACE(i);
        int ctl = control();
        uint32_t words[64];
        tcp_stream_request(words, 65536);
        if (i % 2 == 0) words[RECORD_WORD(tcp_stream_request_struct, recv_alignment)] = 3;
        ASSERT_TRUE(exchange(ctl, words));
        if (i % 2 == 1) {
            ASSERT_EQ(words[1], 0u);
            int data = connect_loopback(static_cast<int>(words[RECORD_WORD(tcp_stream_response_struct, data_port_number)]));
            ASSERT_GE(data, 0);
            ASSERT_EQ(send(data, "x", 1, 0), 1);
            struct linger reset = {1, 0};
            setsockopt(data, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(data);
            ASSERT_TRUE(receive_message(ctl, words));
            EXPECT_EQ(words[1], static_cast<uint32_t>(ECONNRESET));
        } else {
            EXPECT_EQ(words[1], static_cast<uint32_t>(EINVAL));
        }
        // The request task has ended when the server closes the connection.
        ASSERT_TRUE(answered(ctl, 10000));
        EXPECT_EQ(recv(ctl, words, sizeof words, 0), 0);
        close(ctl);
        request_task_ended(10000);
    };
    for (int i = 0; i < 50; i++) fail_one(i);
    int descriptors = open_descriptors();
    size_t heap = heap_in_use();
    for (int i = 50; i < 1050 && !HasFatalFailure(); i++) fail_one(i);
    EXPECT_EQ(open_descriptors(), descriptors);
    // One lost ring of two 64 KiB buffers would be 128 KiB.
    EXPECT_LT(heap_in_use(), heap + 64 * 1024);
}

// The same server, started anew when a case needs another data silence
// limit or its zero-copy form. Each test runs in a process of its own: the
// limit set here goes with it.
class TcpServerSilence : public TcpServer {
protected:
    void restart(int limit_sec, int use_zbuf = 0) {
        stop_server();
        ASSERT_EQ(change_module_start([limit_sec] { data_silence_limit_sec = limit_sec; }), 0);
        port_ = free_port();
        start("-p " + std::to_string(port_), port_, use_zbuf);
    }
    // Seconds until the request task has ended (at most limit_sec).
    double seconds_until_request_task_ended(double limit_sec) {
        long long since = now_ms();
        while (request_task_id() > 0 && now_ms() - since < limit_sec * 1000) usleep(10000);
        return (now_ms() - since) / 1000.0;
    }
};

// A client that sets a stream or request/response test up and goes away
// without its data connection is let go of at the server's next look for
// it, within ACCEPT_LOOK_SEC, though the silence limit is a minute; one that
// stays and never connects is let go of at the limit, which a look does not
// pass (a limit shorter than a look here).
TEST_F(TcpServerSilence, SetUpWithoutItsDataConnectionEndsWhenTheClientGoesOrAtTheLimit) {
    enum ending { closes, resets, stays };
    const struct {
        const char *what;
        uint32_t type;
        ending end;
        int limit_sec;
        double earliest_sec, latest_sec;  // when the request task ends
    } cases[] = {
        {"stream, closes", REQ_TCP_STREAM, closes, DATA_SILENCE_LIMIT_SEC, 0, ACCEPT_LOOK_SEC + 2},
        {"request/response, resets", REQ_TCP_RR, resets, DATA_SILENCE_LIMIT_SEC, 0,
         ACCEPT_LOOK_SEC + 2},
        {"request/response, stays", REQ_TCP_RR, stays, 3, 2.5, 3 + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        restart(c.limit_sec);
        int ctl = control();
        uint32_t words[64];
        if (c.type == REQ_TCP_STREAM)
            tcp_stream_request(words, 0);
        else
            tcp_rr_request(words, -10);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        if (c.end == resets) {
            struct linger reset = {1, 0};
            setsockopt(ctl, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        if (c.end != stays) close(ctl);
        double ended = seconds_until_request_task_ended(c.latest_sec + 5);
        EXPECT_GE(ended, c.earliest_sec);
        EXPECT_LE(ended, c.latest_sec);
        if (c.end == stays) {
            EXPECT_TRUE(answered(ctl, 1000));
            EXPECT_EQ(recv(ctl, words, sizeof words, 0), 0) << "no results";
            close(ctl);
        }
        EXPECT_TRUE(next_client_served());
    }
}

// A data connection that falls silent ends the run at the silence limit
// (two seconds here), and the client learns that it timed out
// (ETIMEDOUT), not the host's error for the receive's time limit (EAGAIN):
// the stream server, plain and zero-copy, and the request/response server
// in the middle of a request.
TEST_F(TcpServerSilence, SilentDataConnectionEndsTheRunAsTimedOut) {
    const struct {
        const char *what;
        uint32_t type;
        int use_zbuf;
        int bytes_sent;  // before the silence
    } cases[] = {
        {"stream", REQ_TCP_STREAM, 0, 1000},
        {"zero-copy stream", REQ_TCP_STREAM, 1, 1000},
        {"request/response", REQ_TCP_RR, 0, 2},
    };
    const int limit_sec = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        restart(limit_sec, c.use_zbuf);
        int ctl = control();
        uint32_t words[64];
        size_t port_word;
        if (c.type == REQ_TCP_STREAM) {
            tcp_stream_request(words, 0);
            port_word = RECORD_WORD(tcp_stream_response_struct, data_port_number);
        } else {
            tcp_rr_request(words, -10);
            words[RECORD_WORD(tcp_rr_request_struct, request_size)] = 4;
            port_word = RECORD_WORD(tcp_rr_response_struct, data_port_number);
        }
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        int data = connect_loopback(static_cast<int>(words[port_word]));
        ASSERT_GE(data, 0);
        std::vector<char> bytes(static_cast<size_t>(c.bytes_sent), 'x');
        ASSERT_EQ(send(data, bytes.data(), bytes.size(), 0), c.bytes_sent);
        ASSERT_TRUE(receive_message(ctl, words, (limit_sec + 5) * 1000));
        EXPECT_EQ(words[1], static_cast<uint32_t>(ETIMEDOUT))
            << "serv_errno " << words[1] << ": " << strerror(static_cast<int>(words[1]));
        close(data);
        close(ctl);
        EXPECT_LT(seconds_until_request_task_ended(5), 5);
    }
}

}  // namespace
