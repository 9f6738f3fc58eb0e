// fuzz_seeds.cpp - writes the fuzzers' seed corpora, in the wire's byte
// order, from the module's own records:
//   fuzz_seeds SERVER_DIR CLIENT_DIR
// SERVER_DIR gets a valid request of every type, each alone and each after
// the connectivity check that a client sends first; CLIENT_DIR gets, for
// every test a client runs, its set-up answer and results.
#include <arpa/inet.h>
#include <stdint.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "netlib.h"
#include "nettest_bsd.h"

namespace {

typedef std::vector<uint8_t> bytes;

// A control message: type, error word and the record, converted word by
// word as the module sends it.
template <typename Record>
bytes message(int type, const Record &record) {
    int32_t words[CONTROL_MESSAGE_WORDS] = {};
    words[0] = type;
    memcpy(&words[2], &record, sizeof record);
    bytes wire(CONTROL_MESSAGE_BYTES);
    for (int i = 0; i < CONTROL_MESSAGE_WORDS; i++) {
        uint32_t w = htonl(static_cast<uint32_t>(words[i]));
        memcpy(&wire[i * 4], &w, 4);
    }
    return wire;
}

struct nothing {
    int32_t word;
};

bytes plain(int type) { return message(type, nothing{0}); }

bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void write_seed(const std::string &dir, const std::string &name, const bytes &content) {
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(content.data(), 1, content.size(), f) != content.size() ||
        fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

// A request/response record as a client with its default options fills it.
template <typename Request>
Request rr_request(int request_size, int response_size, int test_length) {
    Request r = {};
    r.recv_buf_size = -1;
    r.send_buf_size = -1;
    r.recv_alignment = 8;
    r.send_alignment = 8;
    r.request_size = request_size;
    r.response_size = response_size;
    r.test_length = test_length;
    return r;
}

void server_seeds(const std::string &dir) {
    tcp_stream_request_struct stream = {};
    stream.send_buf_size = -1;
    stream.recv_buf_size = -1;
    stream.recv_alignment = 8;
    stream.test_length = 10;
    udp_stream_request_struct udp_stream = {};
    udp_stream.recv_buf_size = -1;
    udp_stream.message_size = 1024;
    udp_stream.recv_alignment = 8;
    udp_stream.test_length = 10;
    tcp_rr_request_struct measured = rr_request<tcp_rr_request_struct>(1, 1, -100);
    measured.measure_cpu = 1;

    const struct {
        const char *name;
        bytes request;
    } requests[] = {
        {"debug_on", plain(REQ_DEBUG_ON)},
        {"debug_off", plain(REQ_DEBUG_OFF)},
        {"cpu_calibrate", plain(REQ_CPU_CALIBRATE)},
        {"tcp_stream", message(REQ_TCP_STREAM, stream)},
        {"tcp_rr", message(REQ_TCP_RR, rr_request<tcp_rr_request_struct>(1, 1, 10))},
        {"tcp_rr_measured", message(REQ_TCP_RR, measured)},
        {"udp_stream", message(REQ_UDP_STREAM, udp_stream)},
        {"udp_rr", message(REQ_UDP_RR, rr_request<udp_rr_request_struct>(1, 1, -100))},
        {"tcp_crr", message(REQ_TCP_CRR, rr_request<tcp_conn_rr_request_struct>(1, 1, 10))},
        {"tcp_cc", message(REQ_TCP_CC, rr_request<tcp_cc_request_struct>(1, 1, -100))},
    };
    for (const auto &r : requests) {
        write_seed(dir, r.name, r.request);
        write_seed(dir, std::string("checked_") + r.name, plain(REQ_DEBUG_OFF) + r.request);
    }
}

void client_seeds(const std::string &dir) {
    tcp_stream_response_struct stream_answer = {};
    stream_answer.recv_buf_size = 131072;
    stream_answer.receive_size = 131072;
    stream_answer.send_buf_size = 16384;
    tcp_stream_results_struct stream_results = {};
    stream_results.bytes_received = htond(1e6);
    stream_results.recv_calls = 100;
    stream_results.elapsed_time = 1.0f;
    stream_results.num_cpus = 1;
    tcp_rr_response_struct rr_answer = {};
    rr_answer.recv_buf_size = 131072;
    rr_answer.send_buf_size = 16384;
    tcp_rr_results_struct rr_results = {};
    rr_results.bytes_received = 2000;
    rr_results.trans_received = 1000;
    rr_results.elapsed_time = 1.0f;
    rr_results.cpu_util = 12.5f;
    rr_results.num_cpus = 1;
    udp_stream_response_struct udp_answer = {};
    udp_answer.recv_buf_size = 212992;
    udp_stream_results_struct udp_results = {};
    udp_results.messages_recvd = 1000;
    udp_results.bytes_received = 1024000;
    udp_results.elapsed_time = 1.0f;
    udp_results.num_cpus = 1;

    const bytes stream = message(RSP_TCP_STREAM, stream_answer) +
                         message(RSP_TCP_STREAM, stream_results);
    const bytes udp = message(RSP_UDP_STREAM, udp_answer) +
                      message(RSP_UDP_STREAM_RESULTS, udp_results);
    const struct {
        const char *name;
        uint8_t test;  // the client fuzzer's first input byte for it
        bytes answers;
    } runs[] = {
        {"tcp_stream", fuzz::client_case_index("TCP_STREAM", 0), stream},
        {"tcp_stream_zbuf", fuzz::client_case_index("TCP_STREAM", 1), stream},
        {"tcp_rr", fuzz::client_case_index("TCP_RR", 0),
         message(RSP_TCP_RR, rr_answer) + message(RSP_TCP_RR, rr_results)},
        {"tcp_crr", fuzz::client_case_index("TCP_CRR", 0),
         message(RSP_TCP_CRR, rr_answer) + message(RSP_TCP_CRR, rr_results)},
        {"tcp_cc", fuzz::client_case_index("TCP_CC", 0),
         message(RSP_TCP_CC, rr_answer) + message(RSP_TCP_CC, rr_results)},
        {"udp_stream", fuzz::client_case_index("UDP_STREAM", 0), udp},
        {"udp_stream_zbuf", fuzz::client_case_index("UDP_STREAM", 1), udp},
        {"udp_rr", fuzz::client_case_index("UDP_RR", 0),
         message(RSP_UDP_RR, rr_answer) + message(RSP_UDP_RR, rr_results)},
    };
    // Verbosity 1 alone; then 2 with both CPU figures and three runs.
    const uint8_t option_sets[] = {1, 2 | 4 | 8 | 16};
    for (const auto &r : runs) {
        for (uint8_t options : option_sets) {
            bytes seed = {r.test, options};
            int runs_asked = options & 16 ? 3 : 1;
            for (int i = 0; i < runs_asked; i++) seed = seed + r.answers;
            write_seed(dir, std::string(r.name) + "_" + std::to_string(options), seed);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fuzz_seeds SERVER_DIR CLIENT_DIR\n");
        return 2;
    }
    server_seeds(argv[1]);
    client_seeds(argv[2]);
    return 0;
}
