// The server halves of the TCP connection tests (connect/request/response and
// connect/close), driven by a raw client: what a count run counts and what
// each connection gets, whose connections are served, connections that end
// early or say nothing, records that would place the message badly, a
// client that has gone, a client that never connects, how a timed run ends
// and its CPU figure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "netsh.h"
#include "nettest_bsd.h"
#include "padded_run.h"
#include "server_board.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// A server board whose request task ends with each client. A fixture that
// sets silence_limit_sec_ starts the server's runs with that data silence
// limit.
class ConnServer : public CapturedServer {
protected:
    void SetUp() override {
        CapturedServer::SetUp();
        if (silence_limit_sec_ != 0) {
            int limit = silence_limit_sec_;
            ASSERT_EQ(change_module_start([limit] { data_silence_limit_sec = limit; }), 0);
        }
        start_plain();
    }
    void TearDown() override {
        stop_server();
        if (silence_limit_sec_ != 0)
            change_module_start([] { data_silence_limit_sec = DATA_SILENCE_LIMIT_SEC; });
        end_capture();
    }
    // Whether a new client is served: its connectivity check is answered,
    // and its request task ends when it goes.
    bool next_client_served(int ms) {
        bool served = CapturedServer::next_client_served(ms);
        return request_task_ended(5000) && served;
    }
    int silence_limit_sec_ = 0;
};

// The two tests; their records are laid out as the request/response test's,
// word for word, and are read here through the connect/request/response ones.
struct conn_test {
    const char *name;
    uint32_t request_type;
    uint32_t response_type;
    bool moves_data;  // a request and a response on each connection
};
const conn_test kCrr = {"TCP_CRR", REQ_TCP_CRR, RSP_TCP_CRR, true};
const conn_test kCc = {"TCP_CC", REQ_TCP_CC, RSP_TCP_CC, false};

#define REQUEST(words, field) (words)[RECORD_WORD(tcp_conn_rr_request_struct, field)]
#define ANSWER(words, field) (words)[RECORD_WORD(tcp_conn_rr_response_struct, field)]
#define RESULT(words, field) (words)[RECORD_WORD(tcp_conn_rr_results_struct, field)]

void conn_request(uint32_t (&words)[64], const conn_test &test, int test_length,
                  int request_size = 1, int response_size = 1) {
    rr_request<tcp_conn_rr_request_struct>(words, test.request_type, test_length, request_size,
                                           response_size);
}

// Sets a run up on ctl; its data port, or -1 (after a failure) when the
// answer is not a set-up of this test without an error.
int set_up(int ctl, uint32_t (&words)[64], const conn_test &test) {
    bool answered_ok = exchange(ctl, words);
    EXPECT_TRUE(answered_ok);
    if (!answered_ok) return -1;
    EXPECT_EQ(words[0], test.response_type);
    EXPECT_EQ(words[1], 0u) << "serv_errno";
    if (words[0] != test.response_type || words[1] != 0) return -1;
    return static_cast<int>(ANSWER(words, data_port_number));
}

bool send_all(int data, const std::vector<char> &bytes) {
    return send(data, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

const int kReset = -1;  // the server reset the connection
const int kOpen = -2;   // no end came within the wait

// How the server ends a connection: the bytes it sends first (kept in
// *bytes when given), counted when it closes the connection; kReset or
// kOpen otherwise. Each wait lasts at most ms.
int bytes_until_end(int data, std::vector<char> *bytes = nullptr, int ms = 10000) {
    static char buf[65536];
    int got = 0;
    for (;;) {
        if (!answered(data, ms)) return kOpen;
        ssize_t n = recv(data, buf, sizeof buf, 0);
        if (n == 0) return got;
        if (n < 0) return errno == ECONNRESET ? kReset : kOpen;
        if (bytes != nullptr) bytes->insert(bytes->end(), buf, buf + n);
        got += static_cast<int>(n);
    }
}

// One transaction of the client's: a connection, the request on it (none
// for the connect/close test), and what the server sends until it closes it
// (bytes_until_end); -3 when the connection or the request fails.
int transaction(const conn_test &test, int port, const std::vector<char> &request,
                std::vector<char> *response = nullptr) {
    int data = data_connection(port);
    if (data < 0) return -3;
    if (test.moves_data && !request.empty() && !send_all(data, request)) {
        close(data);
        return -3;
    }
    int end = bytes_until_end(data, response);
    close(data);
    return end;
}

// A count run serves exactly its count of connections: each request is
// answered with exactly the response's size and the server's close, each
// connect/close connection with the close alone; the results count every
// transaction once, with the sizes of both messages. Nothing of the run is
// left open once the request task has ended.
TEST_F(ConnServer, CountRunServesAndCountsExactlyItsConnections) {
    const struct {
        const conn_test &test;
        int request_size, response_size, count;
    } cases[] = {
        {kCrr, 100, 2000, 50}, {kCrr, 2000, 100, 50}, {kCrr, 1, 0, 20}, {kCc, 100, 2000, 50}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.test.name << " " << c.request_size << ","
                                        << c.response_size);
        int descriptors = open_descriptors();
        int ctl = control();
        uint32_t words[64];
        conn_request(words, c.test, -c.count, c.request_size, c.response_size);
        int port = set_up(ctl, words, c.test);
        ASSERT_GT(port, 0);
        EXPECT_EQ(ANSWER(words, measure_cpu), 0u);
        std::vector<char> request(static_cast<size_t>(c.request_size), 'r');
        int expected = c.test.moves_data ? c.response_size : 0;
        for (int i = 0; i < c.count; i++) {
            if (i == c.count - 1) {
                EXPECT_FALSE(answered(ctl, 0)) << "results before the last";
            }
            ASSERT_EQ(transaction(c.test, port, request), expected) << i;
        }
        ASSERT_TRUE(receive_message(ctl, words));
        EXPECT_EQ(words[0], c.test.response_type);
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(RESULT(words, trans_received), static_cast<uint32_t>(c.count));
        EXPECT_EQ(RESULT(words, bytes_received),
                  static_cast<uint32_t>(c.count * (c.request_size + c.response_size)));
        float elapsed = word_float(RESULT(words, elapsed_time));
        EXPECT_GT(elapsed, 0.0f) << "a count run keeps its whole time";
        EXPECT_LT(elapsed, 10.0f);
        close(ctl);
        ASSERT_TRUE(request_task_ended(5000));
        EXPECT_EQ(open_descriptors(), descriptors);
    }
    EXPECT_EQ(server_lines(), "");
}

// A connection from another address than the client's is closed unserved
// (a request on it gets no response) and not counted: the run still takes
// its count of the client's own.
TEST_F(ConnServer, ConnectionFromAnotherAddressIsClosedUnservedAndUncounted) {
    for (const conn_test &test : {kCrr, kCc}) {
        SCOPED_TRACE(test.name);
        const int count = 3;
        int ctl = control();
        uint32_t words[64];
        conn_request(words, test, -count, 100, 2000);
        int port = set_up(ctl, words, test);
        ASSERT_GT(port, 0);
        std::vector<char> request(100, 'r');

        int stranger = data_connection(port, "127.0.0.2");
        ASSERT_GE(stranger, 0);
        if (test.moves_data) {
            ASSERT_TRUE(send_all(stranger, request));
        }
        int end = bytes_until_end(stranger);
        EXPECT_TRUE(end == 0 || end == kReset) << "the stranger's connection ended with " << end;
        close(stranger);

        for (int i = 0; i < count - 1; i++)
            ASSERT_EQ(transaction(test, port, request), test.moves_data ? 2000 : 0) << i;
        EXPECT_FALSE(answered(ctl, 500)) << "the stranger was counted";
        ASSERT_EQ(transaction(test, port, request), test.moves_data ? 2000 : 0);
        ASSERT_TRUE(receive_message(ctl, words));
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(RESULT(words, trans_received), static_cast<uint32_t>(count));
        close(ctl);
        ASSERT_TRUE(request_task_ended(5000));
    }
}

// A connection whose request does not come whole (the client closes or
// resets it first, or sends nothing more for ACCEPT_LOOK_SEC) gets no
// response and is not counted; the server goes on accepting, and the run
// ends with its count of whole transactions. A request whose second half
// comes a little later is answered once it is whole.
TEST_F(ConnServer, RequestThatEndsEarlyIsUncountedAndTheRunGoesOn) {
    enum how_it_ends { closes, resets, falls_silent, completes_later };
    const struct {
        const char *what;
        int sent;  // of the request's 100 bytes
        how_it_ends end;
    } cases[] = {
        {"closes before any byte", 0, closes},
        {"closes after half its request", 50, closes},
        {"resets after half its request", 50, resets},
        {"sends nothing", 0, falls_silent},
        {"sends half its request, then nothing", 50, falls_silent},
        {"sends half its request, the rest later", 50, completes_later},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int count = 2;
        int ctl = control();
        uint32_t words[64];
        conn_request(words, kCrr, -count, 100, 2000);
        int port = set_up(ctl, words, kCrr);
        ASSERT_GT(port, 0);

        int early = data_connection(port);
        ASSERT_GE(early, 0);
        if (c.sent > 0) {
            ASSERT_TRUE(send_all(early, std::vector<char>(static_cast<size_t>(c.sent), 'r')));
        }
        if (c.end == resets) {
            struct linger reset = {1, 0};
            setsockopt(early, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        if (c.end == falls_silent) {
            long long since = now_ms();
            EXPECT_EQ(bytes_until_end(early, nullptr, (ACCEPT_LOOK_SEC + 5) * 1000), 0)
                << "the server closes the silent connection without a response";
            long long waited = now_ms() - since;
            EXPECT_GE(waited, ACCEPT_LOOK_SEC * 1000 - 500);
            EXPECT_LT(waited, ACCEPT_LOOK_SEC * 1000 + 3000);
        }
        int own = count;
        if (c.end == completes_later) {
            EXPECT_FALSE(answered(early, 300)) << "a response to half the request";
            ASSERT_TRUE(send_all(early, std::vector<char>(static_cast<size_t>(100 - c.sent), 'r')));
            EXPECT_EQ(bytes_until_end(early), 2000);
            own--;
        }
        close(early);

        std::vector<char> request(100, 'r');
        for (int i = 0; i < own; i++) ASSERT_EQ(transaction(kCrr, port, request), 2000) << i;
        ASSERT_TRUE(receive_message(ctl, words));
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(RESULT(words, trans_received), static_cast<uint32_t>(count));
        EXPECT_EQ(RESULT(words, bytes_received), static_cast<uint32_t>(count * 2100));
        close(ctl);
        ASSERT_TRUE(request_task_ended(5000));
    }
    EXPECT_EQ(server_lines(), "");
}

// A record whose request or response would not lie wholly inside the
// server's message area, or that places one badly, is answered with
// EINVAL; the request task ends, nothing it held stays open, and the next
// client is served.
TEST_F(ConnServer, UnusableRecordsAreRefusedAndTheNextClientIsServed) {
    struct field {
        size_t word;
        int value;
    };
    const struct {
        const char *what;
        std::vector<field> fields;
    } cases[] = {
        {"receive alignment 0", {{RECORD_WORD(tcp_conn_rr_request_struct, recv_alignment), 0}}},
        {"receive alignment 3", {{RECORD_WORD(tcp_conn_rr_request_struct, recv_alignment), 3}}},
        {"receive alignment -8", {{RECORD_WORD(tcp_conn_rr_request_struct, recv_alignment), -8}}},
        {"send alignment 0", {{RECORD_WORD(tcp_conn_rr_request_struct, send_alignment), 0}}},
        {"send alignment 3", {{RECORD_WORD(tcp_conn_rr_request_struct, send_alignment), 3}}},
        {"send alignment -8", {{RECORD_WORD(tcp_conn_rr_request_struct, send_alignment), -8}}},
        {"receive offset -1", {{RECORD_WORD(tcp_conn_rr_request_struct, recv_offset), -1}}},
        {"send offset -4", {{RECORD_WORD(tcp_conn_rr_request_struct, send_offset), -4}}},
        // With an offset, a negative size would wrap back into the area.
        {"request size -1, receive offset 8",
         {{RECORD_WORD(tcp_conn_rr_request_struct, recv_offset), 8},
          {RECORD_WORD(tcp_conn_rr_request_struct, request_size), -1}}},
        {"response size -5, send offset 16",
         {{RECORD_WORD(tcp_conn_rr_request_struct, send_offset), 16},
          {RECORD_WORD(tcp_conn_rr_request_struct, response_size), -5}}},
        {"request size 86017",
         {{RECORD_WORD(tcp_conn_rr_request_struct, recv_alignment), 1},
          {RECORD_WORD(tcp_conn_rr_request_struct, request_size), CRR_MESSAGE_SIZE + 1}}},
        {"response size 86017",
         {{RECORD_WORD(tcp_conn_rr_request_struct, send_alignment), 1},
          {RECORD_WORD(tcp_conn_rr_request_struct, response_size), CRR_MESSAGE_SIZE + 1}}},
        {"receive offset 86000, request size 100",
         {{RECORD_WORD(tcp_conn_rr_request_struct, recv_alignment), 1},
          {RECORD_WORD(tcp_conn_rr_request_struct, recv_offset), 86000},
          {RECORD_WORD(tcp_conn_rr_request_struct, request_size), 100}}},
        {"send offset 86016, response size 1",
         {{RECORD_WORD(tcp_conn_rr_request_struct, send_alignment), 1},
          {RECORD_WORD(tcp_conn_rr_request_struct, send_offset), CRR_MESSAGE_SIZE}}},
        {"request size 1 GiB", {{RECORD_WORD(tcp_conn_rr_request_struct, request_size), 1 << 30}}},
        {"send offset 2^31-1",
         {{RECORD_WORD(tcp_conn_rr_request_struct, send_offset), 0x7fffffff}}},
    };
    int descriptors = open_descriptors();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ctl = control();
        uint32_t words[64];
        conn_request(words, kCrr, -10);
        for (const field &f : c.fields) words[f.word] = static_cast<uint32_t>(f.value);
        ASSERT_TRUE(exchange(ctl, words));
        EXPECT_EQ(words[0], static_cast<uint32_t>(RSP_TCP_CRR));
        EXPECT_EQ(words[1], static_cast<uint32_t>(EINVAL));
        ASSERT_TRUE(answered(ctl, 10000));
        EXPECT_EQ(recv(ctl, words, sizeof words, 0), 0) << "the request task ended";
        close(ctl);
        ASSERT_TRUE(request_task_ended(5000));
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(next_client_served(10000));
}

// The bytes of the whole message area as a request: each 4-byte word holds
// its own index, so that any 16 bytes of it say where they lie.
std::vector<char> area_pattern() {
    std::vector<char> bytes(CRR_MESSAGE_SIZE);
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t w = htonl(static_cast<uint32_t>(i / 4));
        memcpy(&bytes[i], &w, 4);
    }
    return bytes;
}

// Where in the pattern a piece of it begins; -1 when it is not one piece of
// it, or not only one.
long where_in_pattern(const std::vector<char> &pattern, const std::vector<char> &piece) {
    long found = -1;
    for (size_t at = 0; at + piece.size() <= pattern.size(); at++) {
        if (memcmp(&pattern[at], piece.data(), piece.size()) != 0) continue;
        if (found >= 0) return -1;
        found = static_cast<long>(at);
    }
    return found;
}

// The one place in this process's writable memory, other than at except,
// that holds the n bytes at key; 0 when there is none or more than one.
uintptr_t find_in_memory(const char *key, size_t n, const char *except) {
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr) return 0;
    char line[512];
    uintptr_t found = 0;
    int places = 0;
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long low, high;
        char perms[5];
        if (sscanf(line, "%lx-%lx %4s", &low, &high, perms) != 3 || perms[0] != 'r' ||
            perms[1] != 'w')
            continue;
        const char *at = reinterpret_cast<const char *>(low);
        const char *end = reinterpret_cast<const char *>(high);
        for (; at < end; at++) {
            at = static_cast<const char *>(memmem(at, static_cast<size_t>(end - at), key, n));
            if (at == nullptr) break;
            if (at != except) {
                found = reinterpret_cast<uintptr_t>(at);
                places++;
            }
        }
    }
    fclose(maps);
    return places == 1 ? found : 0;
}

// The placement check takes the area's start rounded up to the alignment:
// a request or response that ends exactly at the area's end is served, one
// byte more is refused. Where the rounded start lies depends on where the
// area was allocated. A probe finds it: its request fills the whole area
// with a pattern that this process then finds in its memory, and its
// response, placed at an alignment of 65536, says by its bytes where it was
// taken from. The area is allocated again for each request, mostly at the
// same place: the runs served after the refused ones check that it was.
TEST_F(ConnServer, PlacementsHonourTheAlignmentAndAreRefusedExactlyPastTheAreasEnd) {
    const int kAlign = 65536;
    const int kKey = 4096;  // the pattern's first bytes, to find it by
    const std::vector<char> pattern = area_pattern();
    struct placement {
        int recv_alignment, recv_offset, request_size;
        int send_alignment, send_offset, response_size;
    };
    struct outcome {
        uint32_t error = 0xffffffff;
        uintptr_t request_at = 0;  // where the request was received, when found
        std::vector<char> response;
    };
    // A count run of two transactions with placement p, each request the
    // pattern's first request_size bytes; between the two, the first
    // request is looked for in memory.
    auto run = [&](const placement &p) {
        outcome o;
        int ctl = control();
        uint32_t words[64];
        conn_request(words, kCrr, -2, p.request_size, p.response_size);
        REQUEST(words, recv_alignment) = static_cast<uint32_t>(p.recv_alignment);
        REQUEST(words, recv_offset) = static_cast<uint32_t>(p.recv_offset);
        REQUEST(words, send_alignment) = static_cast<uint32_t>(p.send_alignment);
        REQUEST(words, send_offset) = static_cast<uint32_t>(p.send_offset);
        if (exchange(ctl, words)) o.error = words[1];
        if (o.error == 0) {
            int port = static_cast<int>(ANSWER(words, data_port_number));
            for (int i = 0; i < 2; i++) {
                int data = data_connection(port);
                EXPECT_GE(data, 0);
                EXPECT_EQ(send(data, pattern.data(), static_cast<size_t>(p.request_size), 0),
                          p.request_size);
                o.response.clear();
                EXPECT_EQ(bytes_until_end(data, &o.response), p.response_size);
                close(data);
                if (i == 0) o.request_at = find_in_memory(pattern.data(), kKey, pattern.data());
            }
            EXPECT_TRUE(receive_message(ctl, words));
            EXPECT_EQ(RESULT(words, trans_received), 2u);
        }
        close(ctl);
        EXPECT_TRUE(request_task_ended(5000));
        return o;
    };

    for (int attempt = 1; attempt <= 3; attempt++) {
        SCOPED_TRACE(attempt);
        outcome probe = run({1, 0, CRR_MESSAGE_SIZE, kAlign, 0, 16});
        ASSERT_EQ(probe.error, 0u);
        uintptr_t area = probe.request_at;
        // Found nowhere, or twice (a copy the host's stack or an earlier
        // run left, seen once under qemu-ppc beside a second suite): the
        // area cannot be told this time; try again.
        if (area == 0) continue;
        long skip = where_in_pattern(pattern, probe.response);
        ASSERT_EQ(skip, static_cast<long>((kAlign - area % kAlign) % kAlign))
            << "the response starts at the area's start rounded up to the alignment";
        const int left = CRR_MESSAGE_SIZE - static_cast<int>(skip);  // from the rounded start
        const struct {
            const char *what;
            placement p;
            uint32_t error;
        } cases[] = {
            {"response one byte past the end", {1, 0, 1, kAlign, 0, left + 1}, EINVAL},
            {"response with an offset, one byte past", {1, 0, 1, kAlign, 100, left - 99}, EINVAL},
            {"request one byte past the end", {kAlign, 0, left + 1, 1, 0, 1}, EINVAL},
            {"request with an offset, one byte past", {kAlign, 7, left - 6, 1, 0, 1}, EINVAL},
            {"request with an offset, up to the end", {kAlign, 7, left - 7, 1, 0, 1}, 0},
            {"response with an offset, up to the end",
             {1, 0, CRR_MESSAGE_SIZE, kAlign, 100, left - 100}, 0},
        };
        std::vector<outcome> outcomes;
        for (const auto &c : cases) outcomes.push_back(run(c.p));
        const outcome &request_to_end = outcomes[4], &response_to_end = outcomes[5];
        if (request_to_end.request_at != 0) {
            EXPECT_EQ((request_to_end.request_at - 7) % kAlign, 0u)
                << "the request lies at a multiple of its alignment, plus its offset";
        }
        // The area elsewhere in a served run (one that should have been
        // refused among them, as its area may have had more room): the
        // refused ones may have been elsewhere too; try again.
        bool moved = false;
        for (size_t i = 0; i < outcomes.size(); i++) {
            const placement &p = cases[i].p;
            uintptr_t align = static_cast<uintptr_t>(p.recv_alignment);
            uintptr_t expected_at = (area + align - 1) / align * align + p.recv_offset;
            if (outcomes[i].error == 0 && outcomes[i].request_at != expected_at) moved = true;
        }
        if (moved) continue;
        for (size_t i = 0; i < outcomes.size(); i++)
            EXPECT_EQ(outcomes[i].error, cases[i].error)
                << cases[i].what << ", the rounded start " << skip << " bytes in";
        EXPECT_EQ(where_in_pattern(pattern, response_to_end.response), skip + 100);
        return;
    }
    FAIL() << "the message area was never found once in memory, or never at the same place "
              "for a whole attempt";
}

// A client that goes away in the middle of a count run, without a word:
// the server sees its control connection closed at its next look, within
// ACCEPT_LOOK_SEC of waiting for a connection, ends the request task and
// serves the next client. A data connection left open and silent costs it
// one more look.
TEST_F(ConnServer, ClientThatHasGoneEndsTheRequestTask) {
    const struct {
        const char *what;
        const conn_test &test;
        bool leaves_data_open;
    } cases[] = {{"crr", kCrr, false}, {"cc", kCc, false}, {"crr, data open", kCrr, true}};
    int descriptors = open_descriptors();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ctl = control();
        uint32_t words[64];
        conn_request(words, c.test, -1000000);
        int port = set_up(ctl, words, c.test);
        ASSERT_GT(port, 0);
        std::vector<char> request(1, 'r');
        for (int i = 0; i < 20; i++)
            ASSERT_EQ(transaction(c.test, port, request), c.test.moves_data ? 1 : 0) << i;
        int data = c.leaves_data_open ? data_connection(port) : -1;
        long long gone = now_ms();
        close(ctl);
        int looks = c.leaves_data_open ? 2 : 1;
        EXPECT_TRUE(request_task_ended((looks * ACCEPT_LOOK_SEC + 5) * 1000));
        EXPECT_LT(now_ms() - gone, (looks * ACCEPT_LOOK_SEC + 3) * 1000);
        if (data >= 0) close(data);
        EXPECT_TRUE(next_client_served(5000));
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_THAT(server_lines(), Not(HasSubstr("errno")));
}

// A timed run ends on the server's own timer, five seconds past the test's
// length, and takes those five seconds off its time; it counts the whole
// transactions the client made. Usually the timer finds the server waiting
// in accept and it says nothing; when it cuts short the request's receive
// it says "yo5", the response's send "yo6", and that last transaction is
// not counted. (The response of 80000 bytes does not fit in the small
// buffers of both ends, so that the server's send waits.)
TEST_F(ConnServer, TimedRunEndsOnItsTimerWithTheTestsOwnTime) {
    enum last_connection { none, request_unsent, response_unread };
    const struct {
        const char *what;
        const conn_test &test;
        last_connection last;
        const char *said;
    } cases[] = {
        {"crr, in accept", kCrr, none, ""},
        {"cc, in accept", kCc, none, ""},
        {"crr, in the request's receive", kCrr, request_unsent, "yo5\n"},
        {"crr, in the response's send", kCrr, response_unread, "yo6\n"},
    };
    const int response_size = 80000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ctl = control();
        uint32_t words[64];
        conn_request(words, c.test, 1, 1, response_size);
        REQUEST(words, send_buf_size) = 4096;
        int port = set_up(ctl, words, c.test);
        ASSERT_GT(port, 0);
        long long start = now_ms();
        std::vector<char> request(1, 'r');
        uint32_t made = 0;
        while (now_ms() - start < 1000) {
            ASSERT_EQ(transaction(c.test, port, request), c.test.moves_data ? response_size : 0);
            made++;
        }
        ASSERT_GT(made, 0u);
        int last = -1;
        if (c.last != none) {
            // Two seconds before the server's timer, three before the
            // connection's own wait would end.
            long long wait_ms = start + 4000 - now_ms();
            if (wait_ms > 0) usleep(static_cast<useconds_t>(wait_ms * 1000));
            last = data_connection(port, "127.0.0.1", 4096);
            ASSERT_GE(last, 0);
            if (c.last == response_unread) {
                ASSERT_TRUE(send_all(last, request));
            }
        }
        ASSERT_TRUE(receive_message(ctl, words, 15000));
        long long ended = now_ms() - start;
        EXPECT_GE(ended, 5500);
        EXPECT_LT(ended, 9000);
        EXPECT_EQ(words[0], c.test.response_type);
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(RESULT(words, trans_received), made);
        EXPECT_EQ(RESULT(words, bytes_received), made * (1 + response_size));
        float elapsed = word_float(RESULT(words, elapsed_time));
        EXPECT_GT(elapsed, 0.7f);
        EXPECT_LT(elapsed, 1.8f);
        EXPECT_EQ(server_lines(), c.said);
        said_.clear();
        if (last >= 0) close(last);
        close(ctl);
        ASSERT_TRUE(request_task_ended(5000));
    }
}

// The server's CPU figure of a timed connect/request/response run covers
// the test's own seconds, though it measures until its timer, five seconds
// later, and is idle then (PaddedRunCount). The client, on the board's
// processor too, keeps it busy in bursts, two thirds of the time.
TEST_F(ConnServer, TimedRunCpuIsTheBusyShareOfTheTestsOwnSeconds) {
    std::string why = profiler_uncalibrated();
    if (!why.empty()) GTEST_SKIP() << why;
    const int test_length = 5;
    int ctl = control();
    uint32_t words[64];
    conn_request(words, kCrr, test_length);
    REQUEST(words, measure_cpu) = 1;
    int port = set_up(ctl, words, kCrr);
    ASSERT_GT(port, 0);
    ASSERT_EQ(ANSWER(words, measure_cpu), 1u) << "the server measures its CPU";

    PaddedRunCount run;
    run.test_began();
    std::vector<char> request(1, 'r');
    TIME_STAMP start = TimeStampGet();
    while (TimeStampDiff(start, TimeStampGet()) < test_length) {
        TIME_STAMP burst = TimeStampGet();
        while (TimeStampDiff(burst, TimeStampGet()) < 0.02f)
            ASSERT_EQ(transaction(kCrr, port, request), 1);
        usleep(10000);
    }
    run.test_over();
    ASSERT_TRUE(receive_message(ctl, words, (test_length + 15) * 1000));
    ASSERT_EQ(words[1], 0u);
    float cpu_util = word_float(RESULT(words, cpu_util));
    EXPECT_EQ(run.disagreement(cpu_util), "");
    close(ctl);
}

// With a data silence limit of two looks, a client that sets a count run up
// and never connects holds the server that long: then the server says that
// accept timed out and ends the request task without results, and the next
// client is served.
class ConnServerSilence : public ConnServer {
protected:
    void SetUp() override {
        silence_limit_sec_ = 2 * ACCEPT_LOOK_SEC;
        ConnServer::SetUp();
    }
};

TEST_F(ConnServerSilence, ClientThatNeverConnectsEndsTheRunAtTheLimit) {
    for (const conn_test &test : {kCrr, kCc}) {
        SCOPED_TRACE(test.name);
        int ctl = control();
        uint32_t words[64];
        conn_request(words, test, -10);
        ASSERT_GT(set_up(ctl, words, test), 0);
        long long since = now_ms();
        ASSERT_TRUE(answered(ctl, (2 * ACCEPT_LOOK_SEC + 5) * 1000));
        long long waited = now_ms() - since;
        EXPECT_EQ(recv(ctl, words, sizeof words, 0), 0) << "no results";
        EXPECT_GE(waited, 2 * ACCEPT_LOOK_SEC * 1000 - 500);
        EXPECT_LT(waited, 2 * ACCEPT_LOOK_SEC * 1000 + 3000);
        close(ctl);
        ASSERT_TRUE(request_task_ended(5000));
        std::string prefix = test.moves_data ? "recv_tcp_conn_rr" : "recv_tcp_cc";
        EXPECT_EQ(server_lines(), prefix + ": accept: errno = 110\n");
        said_.clear();
        EXPECT_TRUE(next_client_served(5000));
    }
}

}  // namespace
