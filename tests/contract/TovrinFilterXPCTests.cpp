#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinCore/TovrinFilterXPC.h"
#include "tests/support/RecordingFilterXPC.h"

namespace tovrin {
namespace {

using test::RecordingFilterXPC;
using Answer = std::optional<std::optional<std::vector<ControlValue>>>;

// A replier that keeps what it was given: nothing yet, "not answered", or values.
ControlReplier keeping(Answer& answer) {
    return ControlReplier([&answer](std::optional<std::vector<ControlValue>> values) { answer = std::move(values); });
}

TEST(TovrinFilterXPCTests, ARequestReachesItsMethodWithItsArgumentsAndCarriesTheReplyBack) {
    RecordingFilterXPC handler(true);
    Answer answer;
    const ControlData domains = std::string("example.com\n");
    TovrinFilterXPC::deliver(handler,
                             {5, 12, {std::string("custom-1"), std::string("Mine"), std::string(""), domains}},
                             keeping(answer));
    ASSERT_EQ(handler.calls().size(), 1u);
    EXPECT_EQ(handler.calls()[0].selector, "installBlocklistWithId:name:url:domains:reply:");
    EXPECT_EQ(handler.calls()[0].arguments,
              (std::vector<ControlValue>{std::string("custom-1"), std::string("Mine"), std::string(""), domains}));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, std::vector<ControlValue>{ControlValue(int64_t{3})});
}

TEST(TovrinFilterXPCTests, ARequestThatFitsNoMethodReachesNoneAndGoesUnanswered) {
    const std::vector<ControlRequest> misfits{
        {1, 0, {}},
        {1, 21, {}},
        {1, 19, {}},                         // pause without its seconds
        {1, 19, {ControlValue(int64_t{5})}},  // seconds of the wrong kind
        {1, 1, {ControlValue(true)}},         // an argument too many
    };
    for (const ControlRequest& request : misfits) {
        RecordingFilterXPC handler;
        Answer answer;
        TovrinFilterXPC::deliver(handler, request, keeping(answer));
        EXPECT_TRUE(handler.calls().empty());
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->has_value());
    }
}

TEST(TovrinFilterXPCTests, AReplierAnswersOnceAndAnUncalledOneSaysNotAnswered) {
    std::vector<std::optional<std::vector<ControlValue>>> sent;
    {
        ControlReplier replier([&](std::optional<std::vector<ControlValue>> values) { sent.push_back(values); });
        ControlReplier moved = std::move(replier);
        moved({ControlValue(true)});
        moved({ControlValue(false)});
    }
    { ControlReplier dropped([&](std::optional<std::vector<ControlValue>> values) { sent.push_back(values); }); }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::vector<ControlValue>{ControlValue(true)});
    EXPECT_EQ(sent[1], std::nullopt);
}

}  // namespace
}  // namespace tovrin
