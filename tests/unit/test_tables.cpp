// The tables of tests: the client's, by name, and the server's, by request
// type, agree on every test; a name or type that neither has is unknown,
// and the run record of such a name says nothing of a test.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <nlohmann/json.hpp>

#include "netlib.h"
#include "netsh.h"
#include "ratebench.h"
#include "ratebenchd.h"
#include "run_record.h"

namespace {

using json = nlohmann::json;

TEST(TestTables, EachTestAskedOfTheServerIsServedAsTheSameTest) {
    for (int i = 0; i < client_test_count(); i++) {
        const client_test &t = client_tests[i];
        SCOPED_TRACE(t.name);
        EXPECT_EQ(find_client_test(t.name), &t);
        if (t.request_type == 0) continue;
        const server_request *r = find_server_request(t.request_type);
        ASSERT_NE(r, nullptr);
        // A query of the CPU rate is one of the server's control requests.
        if (r->test == nullptr) {
            EXPECT_EQ(t.data_socket_type, 0);
            continue;
        }
        EXPECT_STREQ(r->test, t.name);
        EXPECT_EQ(r->has_zero_copy_form, t.has_zero_copy_form);
    }
    for (int i = 0; i < server_request_count(); i++) {
        const server_request &r = server_requests[i];
        if (r.test == nullptr) continue;
        SCOPED_TRACE(r.test);
        const client_test *t = find_client_test(r.test);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->request_type, r.request_type);
    }
}

TEST(TestTables, NamesAndTypesThatNeitherHasAreUnknown) {
    for (const char *name : {"tcp_stream", "TCP_STREAMS", "TCP", "", " TCP_RR"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_client_test(name), nullptr);
    }
    for (int type : {0, RSP_TCP_STREAM, REQ_IDENTIFY, 299, -1}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(find_server_request(type), nullptr);
    }
}

// The record says of each test what its row does: its figures, whether it
// has CPU figures and in what units, a confidence loop, exported results.
TEST(RunRecord, HoldsWhatItsTestsRowSays) {
    for (int i = 0; i < client_test_count(); i++) {
        const client_test &t = client_tests[i];
        SCOPED_TRACE(t.name);
        strcpy(test_name, t.name);
        json record = json::parse(run_record(launch(), 0));
        EXPECT_EQ(record["test"], t.name);
        EXPECT_TRUE(record["figures"].is_object());
        if (t.service_demand_units == nullptr)
            EXPECT_TRUE(record["cpu"].is_null());
        else
            EXPECT_EQ(record["cpu"]["service_demand_units"], t.service_demand_units);
        EXPECT_EQ(record["confidence"].is_object(), t.repeats_for_confidence);
        EXPECT_EQ(record["exports"].is_object(), t.exports_results);
    }
}

// A name that is not in the table ran no test: the record has none of a
// test's parts (and reads no row past the table's end).
TEST(RunRecord, OfANameNotInTheTableHoldsNoTestsParts) {
    for (const char *name : {"NO_SUCH_TEST", "tcp_rr", ""}) {
        SCOPED_TRACE(name);
        strcpy(test_name, name);
        use_zbuf_sock_lib = 1;
        json record = json::parse(run_record(launch(), 0));
        EXPECT_EQ(record["test"], name);
        EXPECT_EQ(record["zero_copy"], false);
        for (const char *part : {"figures", "cpu", "confidence", "exports"})
            EXPECT_TRUE(record[part].is_null()) << part;
    }
}

}  // namespace
