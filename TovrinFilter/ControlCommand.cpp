#include "TovrinFilter/ControlCommand.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "TovrinCore/TovrinXPC.h"
#include "TovrinCore/rules/StoredRules.h"

namespace tovrin {

namespace {

using Method = TovrinFilterXPC::Method;
using Kind = ControlValueKind;

// How a command's word becomes an argument: numbers of each kind, a text, or a file's bytes.
struct Parameter {
    std::string_view name;
    Kind kind;
    bool optional = false;  // absent words read as 0
    bool rules = false;     // a file of rules, read before it is sent
};

struct Form {
    std::vector<std::string_view> words;
    Method method;
    std::vector<Parameter> parameters;
    std::vector<std::string_view> replyNames;
};

const std::vector<Form>& forms() {
    static const std::vector<Form> table{
        {{"status"}, Method::status, {}, {"trafficRevision", "stateRevision"}},
        {{"traffic", "records"}, Method::trafficRecords, {{"SINCE", Kind::number, true}}, {"records"}},
        {{"traffic", "changes"},
         Method::trafficChanges,
         {{"SINCE", Kind::number, true},
          {"EPOCH", Kind::unsigned64, true},
          {"SEQUENCE", Kind::unsigned64, true},
          {"FROM-HOUR", Kind::signed64, true}},
         {"changes"}},
        {{"traffic", "timeline"}, Method::trafficTimeline, {{"SINCE", Kind::number, true}}, {"timeline"}},
        {{"retention", "get"}, Method::retentionDays, {}, {"retentionDays"}},
        {{"retention", "set"}, Method::setRetentionDays, {{"DAYS", Kind::signed64}}, {}},
        {{"rules", "get"}, Method::rules, {}, {"rules", "revision"}},
        {{"rules", "set"},
         Method::setRules,
         {{"FILE", Kind::data, false, true}, {"IF-REVISION", Kind::unsigned64, true}},
         {"result", "revision"}},
        {{"traffic", "list-blocks"}, Method::listBlocks, {{"AFTER", Kind::signed64, true}}, {"listBlocks"}},
        {{"traffic", "insights"}, Method::insights, {}, {"insights"}},
        {{"traffic", "reset"}, Method::resetTraffic, {}, {}},
        {{"lists", "install"},
         Method::installBlocklist,
         {{"ID", Kind::text}, {"NAME", Kind::text}, {"URL", Kind::text}, {"FILE", Kind::data}},
         {"result"}},
        {{"lists", "remove"}, Method::removeBlocklist, {{"ID", Kind::text}}, {}},
        {{"lists", "get"}, Method::installedBlocklists, {}, {"lists"}},
        {{"policy"}, Method::organizationPolicy, {}, {"policy"}},
        {{"may-change"}, Method::mayChange, {}, {"mayChange"}},
        {{"profiles", "get"}, Method::profiles, {}, {"profiles"}},
        {{"profiles", "set"}, Method::setProfiles, {{"FILE", Kind::data}}, {"saved"}},
        {{"pause"}, Method::pauseFiltering, {{"SECONDS", Kind::number}}, {}},
        {{"paused-until"}, Method::pausedUntil, {}, {"pausedUntil"}},
    };
    return table;
}

template <class Number>
Number readNumber(const std::string& word, std::string_view name) {
    Number value{};
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (word.empty() || error != std::errc() || stop != end) {
        throw ControlCommand::UsageError(std::string(name) + " is not a number: " + word);
    }
    return value;
}

// The rule set a file of rules holds, as the control interface exchanges it: the file may be the
// state folder's "rules.json" (the rule set in its versioned envelope) or a bare rule set, read
// as the filter reads "rules.json" at start. A file that does not read is refused here, with the
// reader's reason, instead of reaching the filter as a change it can only refuse.
std::string sentRules(const std::string& path, const std::string& bytes) {
    try {
        return StoredRules::decode(bytes).encoded();
    } catch (const StoredRules::ReadError& error) {
        if (error.kind() == StoredRules::ReadError::Kind::newerVersion)
            throw ControlCommand::UsageError(path + " was written by a newer Tovrin (format " +
                                             std::to_string(error.version()) + ")");
        throw ControlCommand::UsageError(
            path + " is not a rules file: " +
            (error.cause().empty() ? std::string(error.what()) : std::string(error.cause())));
    }
}

ControlValue readArgument(const Parameter& parameter, const std::string* word,
                          const ControlCommand::FileReader& readFile) {
    switch (parameter.kind) {
        case Kind::number:
            return ControlValue(std::in_place_type<double>,
                                word ? readNumber<double>(*word, parameter.name) : 0.0);
        case Kind::unsigned64:
            return ControlValue(std::in_place_type<uint64_t>,
                                word ? readNumber<uint64_t>(*word, parameter.name) : uint64_t{0});
        case Kind::signed64:
            return ControlValue(std::in_place_type<int64_t>,
                                word ? readNumber<int64_t>(*word, parameter.name) : int64_t{0});
        case Kind::boolean:
            return ControlValue(std::in_place_type<bool>, false);
        case Kind::text:
            return ControlValue(std::in_place_type<std::string>, *word);
        case Kind::data:
            if (parameter.rules)
                return ControlValue(std::in_place_type<ControlData>, sentRules(*word, readFile(*word)));
            return ControlValue(std::in_place_type<ControlData>, readFile(*word));
    }
    throw ControlCommand::UsageError("unknown parameter");
}

const Form& formOf(Method method) {
    for (const Form& form : forms()) {
        if (form.method == method) return form;
    }
    throw std::logic_error("a method without a command");
}

std::string synopsisLine(const Form& form) {
    std::string line;
    for (const auto word : form.words) {
        if (!line.empty()) line.push_back(' ');
        line.append(word);
    }
    for (const Parameter& parameter : form.parameters) {
        line.append(parameter.optional ? " [" : " ");
        line.append(parameter.name);
        if (parameter.optional) line.push_back(']');
    }
    return line;
}

nlohmann::json describeValue(const ControlValue& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ControlData>) {
                if (!v) return nullptr;
                auto parsed = nlohmann::json::parse(*v, nullptr, false);
                if (!parsed.is_discarded()) return parsed;
                return *v;
            } else {
                return v;
            }
        },
        value);
}

}  // namespace

ControlCommand ControlCommand::parse(std::span<const std::string> words, const FileReader& readFile) {
    for (const Form& form : forms()) {
        if (words.size() < form.words.size() ||
            !std::equal(form.words.begin(), form.words.end(), words.begin())) {
            continue;
        }
        const auto given = words.subspan(form.words.size());
        size_t required = 0;
        for (const Parameter& parameter : form.parameters) required += parameter.optional ? 0 : 1;
        if (given.size() < required || given.size() > form.parameters.size()) {
            throw UsageError(std::string(given.size() < required ? "too few" : "too many") +
                             " arguments; usage: tovrin-ctl " + synopsisLine(form));
        }
        ControlCommand command{form.method, {}};
        for (size_t i = 0; i < form.parameters.size(); ++i) {
            command.arguments.push_back(
                readArgument(form.parameters[i], i < given.size() ? &given[i] : nullptr, readFile));
        }
        return command;
    }
    std::string named;
    for (const std::string& word : words) named += (named.empty() ? "" : " ") + word;
    throw UsageError("unknown command \"" + named + "\"; commands:\n" + synopsis());
}

nlohmann::json ControlCommand::describe(Method method, std::span<const ControlValue> values) {
    const Form& form = formOf(method);
    nlohmann::json object = nlohmann::json::object();
    for (size_t i = 0; i < values.size() && i < form.replyNames.size(); ++i) {
        object[std::string(form.replyNames[i])] = describeValue(values[i]);
    }
    if (method == Method::setRules && !values.empty()) {
        // The result code by its name, when it has one.
        if (const auto result = TovrinXPC::setRulesResult(std::get<int64_t>(values[0]))) {
            object["result"] = TovrinXPC::name(*result);
        }
    }
    return object;
}

std::string ControlCommand::synopsis() {
    std::string text;
    for (const Form& form : forms()) text += synopsisLine(form) + "\n";
    return text;
}

}  // namespace tovrin
