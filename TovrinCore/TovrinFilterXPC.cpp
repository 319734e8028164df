/*
 * Turns a numbered control request into a call on a TovrinFilterXPC implementation, and turns the
 * call's reply back into ControlValues. shape() looks the request number up in a fixed table of
 * selectors and argument and reply kinds. deliver() checks the arguments against that table,
 * unpacks them by index, and wraps the ControlReplier with replying(), whose typed reply packs the
 * values in order. A request that fits no shape never reaches the handler, and the dropped replier
 * sends "not answered".
 */
#include "TovrinCore/TovrinFilterXPC.h"

#include <array>
#include <utility>

namespace tovrin {

namespace {

using Kind = ControlValueKind;
using Method = TovrinFilterXPC::Method;

// These are the kind lists shared by the shapes below. As namespace-scope constants they outlive
// the spans the table holds into them, and the empty list serves methods without arguments or
// without reply values.
constexpr std::array<Kind, 0> none{};
constexpr std::array<Kind, 1> oneNumber{Kind::number};
constexpr std::array<Kind, 1> oneSigned{Kind::signed64};
constexpr std::array<Kind, 1> oneText{Kind::text};
constexpr std::array<Kind, 1> oneData{Kind::data};
constexpr std::array<Kind, 1> oneBoolean{Kind::boolean};
constexpr std::array<Kind, 2> twoRevisions{Kind::unsigned64, Kind::unsigned64};
constexpr std::array<Kind, 4> changesArguments{Kind::number, Kind::unsigned64, Kind::unsigned64, Kind::signed64};
constexpr std::array<Kind, 2> dataAndRevision{Kind::data, Kind::unsigned64};
constexpr std::array<Kind, 2> codeAndRevision{Kind::signed64, Kind::unsigned64};
constexpr std::array<Kind, 3> codeRevisionAndData{Kind::signed64, Kind::unsigned64, Kind::data};
constexpr std::array<Kind, 4> installArguments{Kind::text, Kind::text, Kind::text, Kind::data};

// The table is indexed by request number minus one, so its entries must stand in Method order.
// Each reply list matches the types that method's replying<...> packs below: setRules replies
// int64_t then uint64_t, as codeAndRevision says.
const std::array<TovrinFilterXPC::Shape, TovrinFilterXPC::methodCount> shapes{{
    {Method::status, "statusWithReply:", none, twoRevisions},
    {Method::trafficRecords, "trafficRecordsSince:reply:", oneNumber, oneData},
    {Method::trafficChanges, "trafficChangesSince:epoch:sequence:fromHour:reply:", changesArguments, oneData},
    {Method::trafficTimeline, "trafficTimelineSince:reply:", oneNumber, oneData},
    {Method::retentionDays, "retentionDaysWithReply:", none, oneSigned},
    {Method::setRetentionDays, "setRetentionDays:reply:", oneSigned, none},
    {Method::rules, "rulesWithReply:", none, dataAndRevision},
    {Method::setRules, "setRules:ifRevision:reply:", dataAndRevision, codeAndRevision},
    {Method::listBlocks, "listBlocksAfter:reply:", oneSigned, oneData},
    {Method::insights, "insightsWithReply:", none, oneData},
    {Method::resetTraffic, "resetTrafficWithReply:", none, none},
    {Method::installBlocklist, "installBlocklistWithId:name:url:domains:reply:", installArguments, oneSigned},
    {Method::removeBlocklist, "removeBlocklistWithId:reply:", oneText, none},
    {Method::installedBlocklists, "installedBlocklistsWithReply:", none, oneData},
    {Method::organizationPolicy, "organizationPolicyWithReply:", none, oneData},
    {Method::mayChange, "mayChangeWithReply:", none, oneBoolean},
    {Method::profiles, "profilesWithReply:", none, oneData},
    {Method::setProfiles, "setProfiles:reply:", oneData, oneBoolean},
    {Method::pauseFiltering, "pauseFilteringWithSeconds:reply:", oneNumber, none},
    {Method::pausedUntil, "pausedUntilReply:", none, oneNumber},
    {Method::setRulesNamingUnapplied, "setRules:ifRevision:replyNamingUnapplied:", dataAndRevision,
     codeRevisionAndData},
}};

// A method's reply that hands its values on to the request's replier.
template <class... Values>
TovrinFilterXPC::Reply<Values...> replying(ControlReplier replier) {
    // The replier moves into the reply, so a reply destroyed without being called lets the replier
    // send "not answered". in_place_type puts each value in its exact alternative, so a Data lands
    // as ControlData and never as text. replying<> sends an empty list, which is an answer and not
    // "not answered".
    return [replier = std::move(replier)](Values... values) mutable {
        std::vector<ControlValue> carried;
        carried.reserve(sizeof...(Values));
        (carried.emplace_back(std::in_place_type<Values>, std::move(values)), ...);
        replier(std::move(carried));
    };
}

}  // namespace

const TovrinFilterXPC::Shape* TovrinFilterXPC::shape(uint8_t method) {
    // Request number 0, or any number above 21, has no shape. Number 3 reads shapes[2], the
    // trafficChanges entry.
    if (method < 1 || method > methodCount) return nullptr;
    return &shapes[method - 1];
}

void TovrinFilterXPC::deliver(TovrinFilterXPC& handler, ControlRequest request, ControlReplier reply) {
    const Shape* found = shape(request.method);
    // Returning here drops reply unanswered, and its destructor sends "not answered". The kind
    // check also guarantees that every std::get below finds the alternative it asks for.
    if (found == nullptr || !haveKinds(request.arguments, found->arguments)) return;
    auto& a = request.arguments;
    const auto number = [&](size_t i) { return std::get<double>(a[i]); };
    const auto unsigned64 = [&](size_t i) { return std::get<uint64_t>(a[i]); };
    const auto signed64 = [&](size_t i) { return std::get<int64_t>(a[i]); };
    // text and data move the value out of the request, which this call owns, so each index is read
    // only once.
    const auto text = [&](size_t i) { return std::move(std::get<std::string>(a[i])); };
    const auto data = [&](size_t i) { return std::move(std::get<ControlData>(a[i])); };

    // found->method equals request.method because the table keeps Method order. Every enumerator
    // has a case that returns the handler's call.
    switch (found->method) {
        case Method::status: return handler.statusWithReply(replying<uint64_t, uint64_t>(std::move(reply)));
        case Method::trafficRecords:
            return handler.trafficRecordsSince(number(0), replying<Data>(std::move(reply)));
        case Method::trafficChanges:
            // Take {method 3, arguments [1.7e9, 4, 120, 19]}: it passes the four-kind check and
            // calls trafficChangesSince(1.7e9, 4, 120, 19, reply), whose one Data becomes the only
            // reply value.
            return handler.trafficChangesSince(number(0), unsigned64(1), unsigned64(2), signed64(3),
                                               replying<Data>(std::move(reply)));
        case Method::trafficTimeline:
            return handler.trafficTimelineSince(number(0), replying<Data>(std::move(reply)));
        case Method::retentionDays: return handler.retentionDaysWithReply(replying<int64_t>(std::move(reply)));
        case Method::setRetentionDays: return handler.setRetentionDays(signed64(0), replying<>(std::move(reply)));
        case Method::rules: return handler.rulesWithReply(replying<Data, uint64_t>(std::move(reply)));
        case Method::setRules:
            return handler.setRules(data(0), unsigned64(1), replying<int64_t, uint64_t>(std::move(reply)));
        case Method::listBlocks: return handler.listBlocksAfter(signed64(0), replying<Data>(std::move(reply)));
        case Method::insights: return handler.insightsWithReply(replying<Data>(std::move(reply)));
        case Method::resetTraffic: return handler.resetTrafficWithReply(replying<>(std::move(reply)));
        case Method::installBlocklist: {
            std::string id = text(0);
            std::string name = text(1);
            std::string url = text(2);
            return handler.installBlocklistWithId(std::move(id), std::move(name), std::move(url), data(3),
                                                  replying<int64_t>(std::move(reply)));
        }
        case Method::removeBlocklist: return handler.removeBlocklistWithId(text(0), replying<>(std::move(reply)));
        case Method::installedBlocklists:
            return handler.installedBlocklistsWithReply(replying<Data>(std::move(reply)));
        case Method::organizationPolicy:
            return handler.organizationPolicyWithReply(replying<Data>(std::move(reply)));
        case Method::mayChange: return handler.mayChangeWithReply(replying<bool>(std::move(reply)));
        case Method::profiles: return handler.profilesWithReply(replying<Data>(std::move(reply)));
        case Method::setProfiles: return handler.setProfiles(data(0), replying<bool>(std::move(reply)));
        case Method::pauseFiltering:
            return handler.pauseFilteringWithSeconds(number(0), replying<>(std::move(reply)));
        case Method::pausedUntil: return handler.pausedUntilReply(replying<double>(std::move(reply)));
        case Method::setRulesNamingUnapplied:
            // Method 21 takes setRules' arguments, but its reply adds a third value, Data, after
            // the code and the revision.
            return handler.setRulesNamingUnapplied(data(0), unsigned64(1),
                                                   replying<int64_t, uint64_t, Data>(std::move(reply)));
    }
}

}  // namespace tovrin
