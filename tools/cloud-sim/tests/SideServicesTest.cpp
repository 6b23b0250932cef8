// The simulator's side roads, checked with the tests' own client: files with
// byte ranges and validators, and the third API's jobs.
#include <gtest/gtest.h>

#include "cloud-sim/tests/TestSupport.h"

namespace cloudsim::test {
namespace {

// Drives the simulator's web host and its third API over HTTPS. SetUp gives each test a fresh
// simulator and then a client, in that order because the client reads the host names, port and
// authority from a running simulator. Files are put straight into the simulator and read back by
// URL, while jobs are started and polled through callCloud. Extra headers stay on the client until
// they are replaced.
class SideServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = startSimulator(demoScenario());
        ASSERT_TRUE(sim_);
        client_ = std::make_unique<HttpClient>(*sim_);
    }
    std::string file(const std::string& name) const {
        return "https://" + sim_->authority(sim_->hosts().web) + "/files/" + name;
    }
    std::unique_ptr<Simulator> sim_;
    std::unique_ptr<HttpClient> client_;
};

TEST_F(SideServicesTest, FilesAnswerRangesOfTheirCurrentVersion) {
    sim_->putFile("a.bin", "0123456789");
    sim_->putFile("plain.bin", "0123456789", false);
    const HttpResponse whole = client_->get(file("a.bin"));
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    const std::string etag = whole.header("etag");
    // Must stop here when empty: libcurl drops a header line with nothing after its colon, so the
    // "same version" case would become a plain range request and still pass.
    ASSERT_FALSE(etag.empty());

    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> headers;
        long status;
        std::string body;
        std::string contentRange;
    };
    const Case cases[] = {
        {"the rest", "a.bin", {"Range: bytes=4-"}, 206, "456789", "bytes 4-9/10"},
        {"the same version", "a.bin", {"Range: bytes=4-", "If-Range: " + etag}, 206, "456789", "bytes 4-9/10"},
        {"another version", "a.bin", {"Range: bytes=4-", "If-Range: \"v0-old\""}, 200, "0123456789", ""},
        {"past the end", "a.bin", {"Range: bytes=10-"}, 416, "", "bytes */10"},
        {"without ranges", "plain.bin", {"Range: bytes=4-"}, 200, "0123456789", ""},
        {"unknown", "none.bin", {}, 404, "no such file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_->setExtraHeaders(c.headers);
        const HttpResponse r = client_->get(file(c.file));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // header() gives an empty text for a missing header, so "" in the table means that no
        // range was announced.
        EXPECT_EQ(r.header("content-range"), c.contentRange);
    }
    // Clears the last case's header lines, so that the next request is a plain one.
    client_->setExtraHeaders({});
    sim_->putFile("a.bin", "changed");
    EXPECT_NE(client_->get(file("a.bin")).header("etag"), etag);
}

TEST_F(SideServicesTest, ThirdApiJobsAnswerNotReadyThenTheirResult) {
    // With readyAfter 1, the poll with retry_time 1 is still answered -17 and the one with
    // retry_time 2 gets the result.
    sim_->setThirdApi(Json{{"interval", 2}, {"maxRetry", 4}, {"readyAfter", 1}});
    const CloudAccount account = demoAccount();
    CloudReply first = callCloud(*sim_, *client_, account, "/third/api",
                                 Json{{"app_id", "a"}, {"dids", Json::array({"d"})}, {"params", {{"k", 1}}}});
    ASSERT_TRUE(first.json) << first.http.body;
    EXPECT_EQ((*first.json)["code"], 0);
    EXPECT_EQ((*first.json)["result"]["interval"], 2);
    EXPECT_EQ((*first.json)["result"]["max_retry"], 4);
    // Kept as Json and sent back as it came, so the test does not depend on the type of the id.
    const Json sid = (*first.json)["result"]["sid"];
    CloudReply early = callCloud(*sim_, *client_, account, "/third/api_result", Json{{"sid", sid}, {"retry_time", 1}});
    ASSERT_TRUE(early.json);
    EXPECT_EQ((*early.json)["code"], -17);
    CloudReply ready = callCloud(*sim_, *client_, account, "/third/api_result", Json{{"sid", sid}, {"retry_time", 2}});
    ASSERT_TRUE(ready.json);
    EXPECT_EQ((*ready.json)["code"], 0);
    EXPECT_EQ((*ready.json)["result"]["params"]["k"], 1);
    CloudReply unknown = callCloud(*sim_, *client_, account, "/third/api_result", Json{{"sid", 1}});
    ASSERT_TRUE(unknown.json);
    EXPECT_EQ((*unknown.json)["code"], -6);
}

}  // namespace
}  // namespace cloudsim::test
