/*
 * Turns the words of a tovrin-ctl command into a method and its arguments, and turns reply values
 * back into JSON. A single table of forms (command words, method, parameters, reply names) drives
 * parse, synopsis and describe. parse takes the first form whose words start the command, checks
 * the argument count and converts each word by its parameter's kind: numbers through from_chars,
 * texts as given, files through the caller's reader, with rules and profiles read and checked
 * first. A list install is then checked for what the filter would refuse without saying why.
 * describe names the reply values by the form's reply names.
 */
#include "TovrinFilter/ControlCommand.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "TovrinCore/TovrinXPC.h"
#include "TovrinCore/policy/BlocklistParser.h"
#include "TovrinCore/policy/BlocklistSource.h"
#include "TovrinCore/rules/RuleProfiles.h"
#include "TovrinCore/rules/StoredRules.h"
#include "TovrinCore/rules/UserTextLimits.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/JSONDocument.h"
#include "TovrinCore/values/UnicodeText.h"
#include "TovrinFilter/RulesFiles.h"

namespace tovrin {

namespace {

using Method = TovrinFilterXPC::Method;
using Kind = ControlValueKind;

// One reason shared by the rules and profiles refusals.
constexpr std::string_view tooLongText =
    "it holds a text longer than the filter stores (an app identifier over 4,096 bytes, a team identifier "
    "over 256, a domain over 1,024, a list id over 64, a profile name over 1,024)";

// What a file argument holds: bytes sent as they are, or a document read before it is sent.
enum class FileKind { bytes, rules, profiles };

// How a command's word becomes an argument: numbers of each kind, a text, or a file's bytes.
struct Parameter {
    // Shown in the synopsis and in error messages.
    std::string_view name;
    Kind kind;
    bool optional = false;  // absent words read as 0
    // Read only for Kind::data.
    FileKind file = FileKind::bytes;
};

struct Form {
    std::vector<std::string_view> words;
    Method method;
    // Words fill parameters in order, so optional parameters come after the required ones, as in
    // every form of the table.
    std::vector<Parameter> parameters;
    // Names the reply values by position in describe.
    std::vector<std::string_view> replyNames;
};

const std::vector<Form>& forms() {
    // Built on the first call; parse takes the first form whose words are a prefix of the command.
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
         Method::setRulesNamingUnapplied,
         {{"FILE", Kind::data, false, FileKind::rules}, {"IF-REVISION", Kind::unsigned64, true}},
         {"result", "revision", "notApplied"}},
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
        {{"profiles", "set"}, Method::setProfiles, {{"FILE", Kind::data, false, FileKind::profiles}}, {"saved"}},
        {{"pause"}, Method::pauseFiltering, {{"SECONDS", Kind::number}}, {}},
        {{"paused-until"}, Method::pausedUntil, {}, {"pausedUntil"}},
    };
    return table;
}

template <class Number>
Number readNumber(const std::string& word, std::string_view name) {
    // Example: "12x" stops before 'x' and is refused; "-1" is refused for uint64_t, as from_chars
    // reads no sign for unsigned types; a leading "+" is refused for every kind.
    Number value{};
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (word.empty() || error != std::errc() || stop != end) {
        throw ControlCommand::UsageError(std::string(name) + " is not a number: " + word);
    }
    return value;
}

// The rule set a file of rules holds, as the control interface exchanges it: the file may be the
// state folder's "rules.json" (the rule set in its versioned envelope), what `rules get` printed
// (the rule set beside its revision, which is not sent: IF-REVISION asks for one) or a bare rule
// set, read as the filter reads "rules.json" at start. A file that does not read, or that holds a
// text longer than the filter stores, is refused here with the reason, instead of reaching the
// filter as a change it can only refuse.
std::string sentRules(const std::string& path, const std::string& bytes) {
    // Builds the error; the caller throws it.
    const auto refuse = [&](const std::string& reason) {
        return ControlCommand::UsageError(path + " is not a rules file: " + reason);
    };
    // Sent as given unless it holds `rules get` output.
    std::string document = bytes;
    try {
        const nlohmann::json parsed = JSONDocument::parse(bytes);
        // An object with "rules" and no "version" is `rules get` output. Example: {"rules": {...},
        // "revision": 7} sends only the inner object. An envelope has "version" and is decoded
        // whole.
        if (parsed.is_object() && !parsed.contains("version") && parsed.contains("rules") &&
            parsed["rules"].is_object()) {
            document = parsed["rules"].dump();
        }
    } catch (const std::exception&) {
        // The reader below says why.
    }
    RuleSet rules;
    try {
        rules = StoredRules::decode(document);
    } catch (const StoredRules::ReadError& error) {
        // Only the version is said, as the file may be well formed for that later format.
        if (error.kind() == StoredRules::ReadError::Kind::newerVersion)
            throw ControlCommand::UsageError(path + " was written by a newer Tovrin (format " +
                                             std::to_string(error.version()) + ")");
        // The cause, when the reader gave one, says more than what().
        throw refuse(error.cause().empty() ? std::string(error.what()) : std::string(error.cause()));
    }
    if (!UserTextLimits::fits(rules)) throw refuse(std::string(tooLongText));
    // Re-encoded, so the filter receives the rule set as RuleSet encodes it, not the file's own
    // bytes.
    return rules.encoded();
}

// The profiles a file holds: the companion app's "profiles.json", or what `profiles get` printed
// (that document under "profiles"), checked as the filter checks it before it stores it.
std::string sentProfiles(const std::string& path, const std::string& bytes) {
    const auto refuse = [&](const std::string& reason) {
        return ControlCommand::UsageError(path + " is not a profiles document: " + reason);
    };
    // Checked before parsing, so an oversized file is never parsed.
    if (bytes.size() > RulesFiles::maxProfilesSize)
        throw refuse("it is longer than the " + std::to_string(RulesFiles::maxProfilesSize) + " bytes the filter stores");
    std::string sent = bytes;
    try {
        nlohmann::json document = JSONDocument::parse(bytes);
        // Only an object whose one key is "profiles" is unwrapped; any other document is sent as
        // it is.
        if (document.is_object() && document.size() == 1 && document.contains("profiles") &&
            document["profiles"].is_object()) {
            document = std::move(document["profiles"]);
            sent = document.dump();
        }
        if (!UserTextLimits::fits(RuleProfiles::fromJSON(document))) throw refuse(std::string(tooLongText));
    } catch (const DecodingError& error) {
        // A document that does not decode as profiles, or is not JSON, is refused here with the
        // reader's reason.
        throw refuse(error.what());
    } catch (const nlohmann::json::exception& error) {
        throw refuse(error.what());
    }
    // The original bytes, unless the profiles were unwrapped and dumped again.
    return sent;
}

ControlValue readArgument(const Parameter& parameter, const std::string* word,
                          const ControlCommand::FileReader& readFile) {
    // An absent optional number reads as 0. Texts and files are required in every form, so word is
    // always given for them.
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
            switch (parameter.file) {
                case FileKind::rules:
                    // The word is the file's path; readFile supplies its bytes.
                    return ControlValue(std::in_place_type<ControlData>, sentRules(*word, readFile(*word)));
                case FileKind::profiles:
                    return ControlValue(std::in_place_type<ControlData>, sentProfiles(*word, readFile(*word)));
                case FileKind::bytes:
                    break;
            }
            // Plain bytes, sent as read.
            return ControlValue(std::in_place_type<ControlData>, readFile(*word));
    }
    // Reached only for a value outside the enumeration.
    throw ControlCommand::UsageError("unknown parameter");
}

// A list install the filter would refuse for what it holds is refused here, with the reason: the
// filter's answer (-1) cannot say which.
void checkListInstall(const std::vector<ControlValue>& arguments, std::span<const std::string> words) {
    // Arguments come in the form's order: ID, NAME, URL, FILE.
    const std::string& id = std::get<std::string>(arguments[0]);
    if (!BlocklistSource::isValidID(id)) {
        throw ControlCommand::UsageError("ID \"" + id + "\" is neither a catalogue id nor \"custom-\" and 1 to 16 of a-z "
                                         "and 0-9");
    }
    if (!UserTextLimits::fits(std::get<std::string>(arguments[1]), UserTextLimits::name))
        throw ControlCommand::UsageError("NAME is longer than the " + std::to_string(UserTextLimits::name) + " bytes the filter stores");
    if (!UserTextLimits::fits(std::get<std::string>(arguments[2]), UserTextLimits::address))
        throw ControlCommand::UsageError("URL is longer than the " + std::to_string(UserTextLimits::address) + " bytes the filter stores");
    const ControlData& text = std::get<ControlData>(arguments[3]);
    // A cap of 1 asks only whether one name reads. Absent data reads as "", and malformed UTF-8 is
    // made well formed first. Example: a file holding only comments is refused.
    if (BlocklistParser::domains(UnicodeText::wellFormed(text.value_or("")), 1).empty()) {
        // words[3] is the file's path as it was typed.
        throw ControlCommand::UsageError(words[3] + " holds no name the filter reads (one per line: a name, a "
                                         "hosts-file line or an adblock rule)");
    }
}

// A method with no form in the table raises logic_error.
const Form& formOf(Method method) {
    for (const Form& form : forms()) {
        if (form.method == method) return form;
    }
    throw std::logic_error("a method without a command");
}

// Example: "rules set FILE [IF-REVISION]".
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

// Data that parses as JSON is shown as JSON, other data as a string, and absent data as null; the
// non-throwing parse marks failure as discarded.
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
                // Numbers, booleans and texts are shown as themselves.
                return v;
            }
        },
        value);
}

}  // namespace

ControlCommand ControlCommand::parse(std::span<const std::string> words, const FileReader& readFile) {
    for (const Form& form : forms()) {
        // Every word of the form must match the start of the command.
        if (words.size() < form.words.size() ||
            !std::equal(form.words.begin(), form.words.end(), words.begin())) {
            continue;
        }
        const auto given = words.subspan(form.words.size());
        size_t required = 0;
        for (const Parameter& parameter : form.parameters) required += parameter.optional ? 0 : 1;
        // Example: "traffic changes" has no required parameter and four in all, so five words
        // after it give "too many arguments".
        if (given.size() < required || given.size() > form.parameters.size()) {
            throw UsageError(std::string(given.size() < required ? "too few" : "too many") +
                             " arguments; usage: tovrin-ctl " + synopsisLine(form));
        }
        ControlCommand command{form.method, {}};
        for (size_t i = 0; i < form.parameters.size(); ++i) {
            // A missing optional word passes nullptr and reads as 0.
            command.arguments.push_back(
                readArgument(form.parameters[i], i < given.size() ? &given[i] : nullptr, readFile));
        }
        // Checked after conversion, as it reads the converted values.
        if (form.method == Method::installBlocklist) checkListInstall(command.arguments, given);
        return command;
    }
    std::string named;
    // The whole command goes into the error.
    for (const std::string& word : words) named += (named.empty() ? "" : " ") + word;
    throw UsageError("unknown command \"" + named + "\"; commands:\n" + synopsis());
}

nlohmann::json ControlCommand::describe(Method method, std::span<const ControlValue> values) {
    const Form& form = formOf(method);
    nlohmann::json object = nlohmann::json::object();
    // Paired by position; values or names left over either way are dropped.
    for (size_t i = 0; i < values.size() && i < form.replyNames.size(); ++i) {
        object[std::string(form.replyNames[i])] = describeValue(values[i]);
    }
    if ((method == Method::setRules || method == Method::setRulesNamingUnapplied) && !values.empty()) {
        // The result code by its name, when it has one.
        if (const auto result = TovrinXPC::setRulesResult(std::get<int64_t>(values[0]))) {
            object["result"] = TovrinXPC::name(*result);
        }
    }
    return object;
}

std::string ControlCommand::synopsis() {
    std::string text;
    // One line per form, in table order.
    for (const Form& form : forms()) text += synopsisLine(form) + "\n";
    return text;
}

}  // namespace tovrin
