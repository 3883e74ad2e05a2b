/*
 * Tests the two-way mapping between dump type names and numeric codes, including how unknown names
 * and codes behave.
 */
#include "agent/dumps/dumprecords/dumptypes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace Qel::Dumps;

// Each of the 17 names maps to its code, and the code maps back to the same name.
TEST(DumpTypes, EveryNameRoundTripsThroughItsCode) {
    EXPECT_EQ(DumpTypeNames.size(), 17u);
    for (const auto& [name, code] : DumpTypeNames) {
        EXPECT_EQ(DumpTypeFromString(name), code) << name;
        EXPECT_EQ(DumpTypeToString(code), name) << code;
    }
    EXPECT_EQ(DumpTypeToString(kDumpNetworkConnections), "NETWORK_CONNECTIONS");
    EXPECT_EQ(DumpTypeFromString("AGENT_HOST_PERFS_STATS"), 17);
    EXPECT_EQ(DumpTypeFromString("SCHD_TASKS"), 14);
}

// Any name not spelled exactly maps to kDumpUnknown (18), which includes case, spacing and hyphen
// differences. Code 6, the unknown code 18 itself, -1 and 19 have no name, so converting them
// throws runtime_error with a fixed message.
TEST(DumpTypes, UnknownNamesGive18AndUnnamedCodesThrow) {
    for (const char* name : {"process", "", "PROCESS ", "HOST-INFO"}) {
        EXPECT_EQ(DumpTypeFromString(name), kDumpUnknown) << name;
    }
    for (std::int32_t code : {6, 18, -1, 19}) {
        try {
            DumpTypeToString(code);
            ADD_FAILURE() << code;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unknown dump type provided.");
        }
    }
}

}  // namespace
