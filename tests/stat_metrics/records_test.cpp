/*
 * Fills the statistics records with known values, encodes them with Marshal and compares the JSON
 * text, so a renamed, reordered or dropped field fails here.
 */
#include "stat/metrics/records.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "stat/metrics/api_call_sample.h"

namespace sv::stat::metrics {
namespace {

TEST(RecordsTest, APICallSampleJSON) {
    APICallSample s;
    s.SVVer = "s";
    s.ZQVer = "z";
    s.CTimestamp = 1;
    s.ServerID = "uninitialized";
    s.ZEFA = "uninitialized";
    s.Endpoint = "/e";
    s.UserName = "u";
    s.Method = "GET";
    s.StatusCode = 200;
    s.Params = std::map<std::string, base::json::Value>{{"b", "<&>"}, {"a", "x"}};
    s.Duration = 3;
    EXPECT_EQ(base::json::Marshal(s).value(),
              R"({"sv_ver":"s","zq_ver":"z","ctimestamp":1,"server_id":"uninitialized","zefa":"uninitialized",)"
              R"("endpoint":"/e","user_name":"u","http_method":"GET","status_code":200,)"
              R"("params":{"a":"x","b":"\u003c\u0026\u003e"},"duration":3})");

    // An unset map is written as null and an empty one as {}; in neither case is the field left
    // out.
    s.Params.reset();
    EXPECT_NE(base::json::Marshal(s).value().find(R"("params":null,)"), std::string::npos);
    s.Params.emplace();
    EXPECT_NE(base::json::Marshal(s).value().find(R"("params":{},)"), std::string::npos);
}

TEST(RecordsTest, StatisticsRecordsJSON) {
    // Values are given by position, so their order must match the struct's fields. They all
    // differ, so two swapped members would show.
    cleanerCycle c{"2.0", "srv", "zf", 7, 100, 160};
    EXPECT_EQ(
        base::json::Marshal(c).value(),
        R"({"zq_ver":"2.0","server_id":"srv","zefa":"zf","deleted":7,"start_timestamp":100,"end_timestamp":160})");

    RspamdSample r{"2.0", 5, "srv", "zf", 1, 2, 3, 4, 5, 6, 3600};
    EXPECT_EQ(base::json::Marshal(r).value(),
              R"({"zq_ver":"2.0","ctimestamp":5,"server_id":"srv","zefa":"zf","add_header":1,"greylist":2,)"
              R"("no_action":3,"reject":4,"rewrite_subject":5,"soft_reject":6,"uptime":3600})");

    RspamdIncomingSample i{"2.0", "srv", "zf", "alice", "a.com", 3, 4};
    EXPECT_EQ(base::json::Marshal(i).value(),
              R"({"zq_ver":"2.0","server_id":"srv","zefa":"zf","account_name":"alice","domain_name":"a.com",)"
              R"("reject":3,"no_action":4})");
}

}  // namespace
}  // namespace sv::stat::metrics
