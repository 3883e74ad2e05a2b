/*
 * Tests the process operand handler against mocked platform services, using a five-process
 * snapshot and queries registered by name. Count conditions are evaluated against that snapshot.
 * One process map copy serves every condition until Reset, while the connection table is fetched
 * only once across the Reset. The tests also cover failures for unknown, null and mistyped
 * queries, and the wait for the initial process collection, which an app exit request ends.
 */
#include "agent/fql/processhandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "agent/commands/fileinfo/filemetacache.h"
#include "framework_app/appmanager/appmanager.h"
#include "tests/agent/fql/fqlfakes.h"
#include "tests/support/loggers/testloggers.h"

namespace Qel::Fql {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using Testing::PidOf;
using Testing::Rec;
using ::testing::Return;
using ::testing::SetArgReferee;

// A query of one filter: process.name <op> value.
std::shared_ptr<ProcessQuerySelector> NameQuery(const std::string& name, OperatorCode code,
                                                const std::string& value) {
    // The tokens are in infix order: field, operator, value. The operator's text "op" is only a
    // label, and its code decides the comparison.
    auto query = MakeProcessQuerySelector();
    query->name = name;
    query->tokens.push_back(MakeProcessQueryOperand(ProcessQueryField::ProcessName, "process.name",
                                                    FqlDataType::String));
    query->tokens.push_back(MakeOperator(code, "op"));
    auto text = std::make_unique<ValueOperand>(FqlDataType::String);
    text->SetText(value);
    query->tokens.push_back(std::move(text));
    return query;
}

std::unique_ptr<ProcessOperand> Count(const std::string& query) {
    // The field name is "<query>.count", and the last argument names the query whose matches are
    // counted.
    return MakeProcessOperand(ProcessConditionField::ProcessCount, query + ".count",
                              FqlDataType::UInt64, query);
}

class FqlProcessHandler : public ::testing::Test {
protected:
    FqlProcessHandler()
        : handler_(appManager_, logger_, procOps_, networkOps_, processMgr_, fileOps_, cryptoOps_,
                   fileMetaCache_) {
        // Pid 1 has another name and pid 4 has no process info. Pid 5 matches but is reported as
        // exited. The expected count of 2 for "shells" therefore rests on pids 2 and 3 both
        // matching "SH.EXE".
        for (auto rec : {Rec(1, "C:\\init.exe"), Rec(2, "C:\\sh.exe"), Rec(3, "C:\\sh.exe"),
                         Rec(4, "C:\\sh.exe").NoInfo(), Rec(5, "C:\\ended\\sh.exe")}) {
            processes_[rec.pid] = rec.Make();
        }
        ON_CALL(procOps_, HasProcessExitedByInfo(_)).WillByDefault([](const auto& info) {
            return PidOf(info) == 5;
        });
        ON_CALL(processMgr_, IsInitialCollectionDone()).WillByDefault(Return(true));
        // SetArgReferee keeps a copy of processes_ as it is now, so later edits to processes_ only
        // reach the mock once this default is set again.
        ON_CALL(processMgr_, CopyProcessMap(_)).WillByDefault(SetArgReferee<0>(processes_));
        handler_.Queries()["shells"] = NameQuery("shells", OperatorCode::Equal, "SH.EXE");
        handler_.Queries()["none"] = NameQuery("none", OperatorCode::Equal, "nothing.exe");
        // GreaterThan between a string field and a string value is refused as a type mismatch when
        // the query is evaluated.
        handler_.Queries()["bad"] = NameQuery("bad", OperatorCode::GreaterThan, "x");
        // A registered name whose query is null.
        handler_.Queries()["hollow"] = nullptr;
    }

    std::string FailureOf(FieldOperand& operand) {
        try {
            handler_.GetValue(operand, 0);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "<none>";
    }

    App::Utils::AppManager appManager_{nullptr};
    NiceMock<::Testing::MockLogger> logger_;
    NiceMock<Testing::MockProcOps> procOps_;
    NiceMock<Testing::MockNetworkOps> networkOps_;
    NiceMock<Testing::MockFileOps> fileOps_;
    NiceMock<Testing::MockCryptoOps> cryptoOps_;
    NiceMock<Testing::MockProcessMgr> processMgr_;
    QelApp::FileCache::FileMetaCache fileMetaCache_;
    ProcessSnapshot processes_;
    // Declared last so that every mock and cache it takes by reference is already built.
    ProcessFQLOperandHandler handler_;
};

TEST_F(FqlProcessHandler, CountsRunningProcessesOfAQueryOncePerCondition) {
    // Times(1) across three conditions on two queries shows one copied map serves them all until
    // Reset.
    EXPECT_CALL(processMgr_, CopyProcessMap(_)).Times(1);
    auto first = Count("shells");
    auto second = Count("shells");
    auto none = Count("none");
    EXPECT_TRUE(handler_.GetValue(*first, 0));
    // The process list changes, but the condition keeps its snapshot and result.
    processes_.erase(2);
    EXPECT_TRUE(handler_.GetValue(*second, 1));
    EXPECT_TRUE(handler_.GetValue(*none, 0));
    // 4 has no process object and 5 has ended.
    EXPECT_EQ(first->GetUInt64(), 2u);
    EXPECT_EQ(second->GetUInt64(), 2u);
    EXPECT_EQ(none->GetUInt64(), 0u);
    ::testing::Mock::VerifyAndClearExpectations(&processMgr_);

    handler_.Reset();
    // The default is set again because the old action still holds the map copied before pid 2 was
    // erased; with the new copy, the count falls to 1.
    ON_CALL(processMgr_, CopyProcessMap(_)).WillByDefault(SetArgReferee<0>(processes_));
    EXPECT_CALL(processMgr_, CopyProcessMap(_)).Times(1);
    EXPECT_TRUE(handler_.GetValue(*first, 0));
    EXPECT_EQ(first->GetUInt64(), 1u);
}

TEST_F(FqlProcessHandler, ConnectionTableServesEveryConditionOfThePolicy) {
    auto query = MakeProcessQuerySelector();
    query->name = "listeners";
    query->tokens.push_back(MakeProcessQueryOperand(ProcessQueryField::NetworkTcpListenCount,
                                                    "process.network.tcplistencount",
                                                    FqlDataType::UInt64));
    query->tokens.push_back(MakeOperator(OperatorCode::GreaterThan, "greaterthan"));
    auto zero = std::make_unique<ValueOperand>(FqlDataType::UInt64);
    zero->SetUInt64(0);
    query->tokens.push_back(std::move(zero));
    handler_.Queries()["listeners"] = query;
    Framework::HostNet::ConnectionTable table;
    // Pids 2 and 5 each listen on one IPv4 socket, but pid 5 has ended, so only one process
    // counts.
    table.byProcess[2].listeningV4 = 1;
    table.byProcess[5].listeningV4 = 1;  // ended
    // WillOnce allows a single fetch, so the second evaluation after Reset must reuse the same
    // table.
    EXPECT_CALL(networkOps_, GetConnections(_)).WillOnce(Return(table));

    auto count = Count("listeners");
    EXPECT_TRUE(handler_.GetValue(*count, 0));
    EXPECT_EQ(count->GetUInt64(), 1u);
    handler_.Reset();
    EXPECT_TRUE(handler_.GetValue(*count, 0));
    EXPECT_EQ(count->GetUInt64(), 1u);
}

TEST_F(FqlProcessHandler, FailuresAndOperandsOfOtherHandlers) {
    auto command = MakeCommandOperand(CommandField::Output, "c.output", FqlDataType::String, "c");
    // An operand belonging to another handler is declined with false rather than an exception,
    // both on evaluation and on validation.
    EXPECT_FALSE(handler_.GetValue(*command, 0));
    EXPECT_FALSE(handler_.Validate(*command));

    auto missing = Count("missing");
    // A query name that is not registered fails evaluation and validation with different messages.
    EXPECT_EQ(FailureOf(*missing), "Entry missing not found in the query collection list. ");
    try {
        handler_.Validate(*missing);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Process missing is not present in the commands list.");
    }
    auto known = Count("shells");
    EXPECT_TRUE(handler_.Validate(*known));

    auto hollow = Count("hollow");
    // A name that is registered with a null query fails with its own message.
    EXPECT_EQ(FailureOf(*hollow), "Process not found in the list. Name: hollow");

    // A failed evaluation stores nothing and is tried again.
    EXPECT_CALL(processMgr_, CopyProcessMap(_)).Times(1);
    auto bad = Count("bad");
    EXPECT_EQ(FailureOf(*bad), "Invalid expression. Data types does not match.");
    EXPECT_EQ(FailureOf(*bad), "Invalid expression. Data types does not match.");

    // 3 is not a process condition field this handler knows, so evaluation fails with the
    // operand's field name.
    auto otherField = MakeProcessOperand(static_cast<ProcessConditionField>(3), "shells.size",
                                         FqlDataType::UInt64, "shells");
    EXPECT_EQ(FailureOf(*otherField), "Unknown process condition field. Name: shells.size");
}

TEST_F(FqlProcessHandler, WaitsForTheInitialCollection) {
    // The first check reports the collection as unfinished, so the handler waits until it is done
    // before counting.
    EXPECT_CALL(processMgr_, IsInitialCollectionDone())
        .WillOnce(Return(false))
        .WillRepeatedly(Return(true));
    auto count = Count("shells");
    EXPECT_TRUE(handler_.GetValue(*count, 0));
    EXPECT_EQ(count->GetUInt64(), 2u);
}

TEST_F(FqlProcessHandler, StoppingTheAgentEndsTheWait) {
    // The collection never finishes. Because exit is already requested, the wait throws
    // AppExitRequestException before any map copy and leaves the operand without a value.
    ON_CALL(processMgr_, IsInitialCollectionDone()).WillByDefault(Return(false));
    EXPECT_CALL(processMgr_, CopyProcessMap(_)).Times(0);
    appManager_.RequestAppExit();
    auto count = Count("shells");
    EXPECT_THROW(handler_.GetValue(*count, 0), App::Utils::AppExitRequestException);
    EXPECT_FALSE(count->HasValue());
}

}  // namespace
}  // namespace Qel::Fql
