// tovrin-ctl: asks the running filter over its control socket, one sub-command per control
// method, and prints the reply as JSON. Exit status 0 when the filter answered (and did the change
// asked for), 1 when it could not be reached, refused this client, did not answer or refused the
// change (with the reason on standard error), 2 for a command that does not read, 3 when rules were
// saved of which some will not be applied (each named on standard error).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "TovrinCore/values/EncodingError.h"
#include "TovrinFilter/ControlClient.h"
#include "TovrinFilter/ControlCommand.h"
#include "TovrinFilter/ControlOutcome.h"
#include "TovrinPlatform/control/ControlSocketListener.h"
#include "TovrinPlatform/control/ControlWire.h"
#include "TovrinPlatform/identity/LinuxAccountServices.h"
#include "TovrinPlatform/identity/TrustStore.h"
#include "TovrinPlatform/system/BundleSettings.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"

using namespace tovrin;

namespace {

constexpr int answered = 0;
constexpr int unanswered = 1;
constexpr int badCommand = 2;
constexpr int notAllApplied = 3;

void printUsage(std::ostream& out) {
    out << "usage: tovrin-ctl [--service NAME] [--folder DIR] [--socket PATH] COMMAND [ARGUMENTS]\n"
           "       tovrin-ctl --help | --version\n"
           "SINCE is seconds since 1970; FILE may be - for standard input. The FILE of rules set\n"
           "holds rules as the state folder's rules.json does, {\"version\": 1, \"rules\": RULESET}, as\n"
           "rules get prints them, {\"rules\": RULESET, \"revision\": N} (N is not sent: IF-REVISION is),\n"
           "or the bare RULESET. The FILE of profiles set holds {\"profiles\": [PROFILE, ...], \"activeID\":\n"
           "UUID}, a PROFILE being {\"id\": UUID, \"name\": TEXT, \"rules\": RULESET}, or what profiles get\n"
           "prints, that document under \"profiles\". A file that does not read is refused before it is\n"
           "sent (status 2). Exit status: 0 done, 1 the filter could not be reached, did not answer or\n"
           "refused the change (the reason on standard error), 2 a command that does not read, 3 rules\n"
           "saved of which some will not be applied (each named on standard error). Commands:\n"
        << ControlCommand::synopsis();
}

// Reports a command-line problem with the short usage line and gives status 2, so a caller can
// return its result directly.
int refuse(const std::string& problem) {
    std::cerr << "tovrin-ctl: " << problem << "\n"
              << "usage: tovrin-ctl [--service NAME] [--folder DIR] [--socket PATH] COMMAND [ARGUMENTS]"
                 " (--help lists the commands)\n";
    return badCommand;
}

// The filter closes a client it cannot verify before it says anything: say why and what signs one.
void printRefusal(const BundleSettings& bundle) {
    // Both bundle keys are needed to name the identifier and team; with either one missing, the
    // message names the settings keys instead.
    const auto identifier = bundle.string("TovrinAppBundleID");
    const auto team = bundle.string("TovrinTeamID");
    const std::string names = identifier && team ? "the identifier " + *identifier + ", the team " + *team
                                                 : "the app's identifier and team (TovrinAppBundleID and "
                                                   "TovrinTeamID in the filter's Info.json)";
    // The message names the trust-store record's path, so a user can check the record of the
    // installed program.
    std::cerr << "tovrin-ctl: the filter refused this client: it serves only clients whose running program it "
                 "can verify as signed.\n"
                 "An installed tovrin-ctl is signed by its trust-store record, "
              << TrustStore::defaultFolder << "/tovrin-ctl.json, which names the program's installed path, "
              << names
              << " and the SHA-256 of the file (cmake --install writes it). A copy elsewhere, a rebuilt one, or "
                 "one whose file was replaced after it started is refused.\n";
}

// What the filter's reason for ending the connection means to the user.
std::string describe(ControlWire::CloseReason reason) {
    using Reason = ControlWire::CloseReason;
    // Every known reason returns inside the switch. A code outside them reaches the line after it
    // and is printed as a number, e.g. "code 12".
    switch (reason) {
        case Reason::connections:
            return "it holds as many connections as it takes (the last places are kept for administrators); "
                   "try again once others have ended";
        case Reason::userConnections:
            return "this user holds as many connections as one user may; try again once some have ended";
        case Reason::requestTooLong:
            return "the request is longer than this user may send (a user who may change nothing sends only "
                   "short requests)";
        case Reason::largeRequestsBusy:
            return "the room for large requests arriving or being handled is taken (this user's share of it, "
                   "or all of it); try again once they have been handled";
        case Reason::requestTooSlow:
            return "the request did not arrive in time";
        case Reason::idle:
            return "the connection was idle for longer than the filter allows";
        case Reason::notARequest:
            return "it received bytes that are not a request";
        case Reason::unconfirmable:
            return "it admits no client here, since it cannot count the programs a client runs (its log at "
                   "the start says why)";
    }
    return "for a reason this client does not know (code " + std::to_string(static_cast<unsigned>(reason)) +
           ")";
}

}  // namespace

int main(int argc, char** argv) {
    // Options come first: the loop stops at the first word that does not start with --, which is
    // the command, so any -- words after it belong to the command.
    std::vector<std::string> words(argv + 1, argv + argc);
    std::optional<std::string> service;
    std::filesystem::path folder = ControlSocketListener::defaultFolder();
    std::optional<std::filesystem::path> socket;
    size_t next = 0;
    for (; next < words.size() && words[next].starts_with("--"); ++next) {
        const std::string& option = words[next];
        if (option == "--help") {
            printUsage(std::cout);
            return answered;
        }
        if (option == "--version") {
            std::cout << "tovrin-ctl " << TOVRIN_VERSION << "\n";
            return answered;
        }
        // Any other -- word is refused rather than taken as a command.
        if (option != "--service" && option != "--folder" && option != "--socket")
            return refuse("unknown option " + option);
        // next is advanced here to the value, and the loop's own ++next then steps past it. With
        // --socket /run/x ping, the value is words[1] and the command starts at words[2].
        if (++next == words.size()) return refuse(option + " needs a value");
        if (option == "--service") {
            service = words[next];
        } else if (option == "--folder") {
            folder = words[next];
        } else {
            socket = words[next];
        }
    }
    // Options alone, or no words at all, leave no command.
    if (next >= words.size()) return refuse("no command given");

    LinuxFileSystem files;
    const std::filesystem::path bundlePath = BundleSettings::installedPath();
    const BundleSettings bundle = BundleSettings::load(files, bundlePath);
    // --socket wins over everything. Otherwise the service name from --service or from the bundle
    // settings, joined with the folder, gives the socket path.
    if (!socket) {
        if (!service) service = bundle.string("NetworkExtension", "NEMachServiceName");
        // socketPath may still give none for the name, which leads to the message below.
        if (service) socket = ControlSocketListener::socketPath(*service, folder);
        if (!socket) {
            // Say where the name was looked for, so that a user can tell a missing install from a
            // bad setting.
            std::string unread;
            // The bundle file is read again only to tell an unreadable file from one that has no
            // usable name.
            if (const std::error_code error = files.readFile(bundlePath, unread)) {
                std::cerr << "tovrin-ctl: no control service name: cannot read the bundle settings "
                          << bundlePath.string() << ": " << error.message() << " (give --service or --socket)\n";
            } else {
                std::cerr << "tovrin-ctl: no valid control service name in " << bundlePath.string()
                          << " (NetworkExtension, NEMachServiceName; give --service or --socket)\n";
            }
            return badCommand;
        }
    }

    // Passed to the command parser to read FILE arguments: "-" reads standard input, any other
    // path goes through the file system, and a failed read becomes a usage error (status 2).
    const auto readFile = [&files](const std::string& path) {
        std::string bytes;
        if (path == "-") {
            // Reads standard input to its end; empty input gives an empty string, not an error.
            bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            return bytes;
        }
        if (const auto error = files.readFile(path, bytes)) {
            throw ControlCommand::UsageError(path + ": " + error.message());
        }
        return bytes;
    };

    try {
        // The command is parsed before any connection is made, so a malformed command or file
        // never reaches the filter.
        const ControlCommand command =
            ControlCommand::parse(std::span(words).subspan(next), readFile);
        ControlClient client(*socket);
        const auto reply = client.call(command.method, command.arguments);
        // A missing reply is told apart by cause, in this order: a close reason sent by the
        // filter, a refusal of this client, then a bare close.
        if (!reply && client.closeReason()) {
            std::cerr << "tovrin-ctl: the filter closed the connection: " << describe(*client.closeReason())
                      << "\n";
            return unanswered;
        }
        if (!reply && client.wasRefused()) {
            printRefusal(bundle);
            return unanswered;
        }
        if (!reply) {
            std::cerr << "tovrin-ctl: the filter closed the connection without a reply\n";
            return unanswered;
        }
        if (!reply->values) {
            std::cerr << "tovrin-ctl: the filter did not answer the request\n";
            return unanswered;
        }
        // The reply is printed before the outcome is judged, so even a refused change shows what
        // the filter returned. The replace handler keeps invalid UTF-8 from throwing during dump.
        std::cout << ControlCommand::describe(command.method, *reply->values)
                         .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
        // Flushed so that the JSON on standard output comes before the reasons written to standard
        // error.
        std::cout.flush();
        // The outcome judges the reply against the request. The callback lets it ask further
        // methods over the same connection with no arguments, and gives none when such a call gets
        // no reply.
        const ControlOutcome outcome = ControlOutcome::of(
            command.method, command.arguments, *reply->values,
            [&client](TovrinFilterXPC::Method method) -> std::optional<std::vector<ControlValue>> {
                auto asked = client.call(method, {});
                if (!asked) return std::nullopt;
                return std::move(asked->values);
            },
            LinuxAccountServices(bundle).administratorsGroup());
        // Each outcome line goes to standard error, and only a refusal adds a prefix.
        for (const std::string& line : outcome.lines) {
            std::cerr << "tovrin-ctl: "
                      << (outcome.kind == ControlOutcome::Kind::refused ? "the filter refused the change: " : "")
                      << line << "\n";
        }
        // Outcome kinds map to exit statuses: done 0, refused 1, notAllApplied 3.
        switch (outcome.kind) {
            case ControlOutcome::Kind::done:
                return answered;
            case ControlOutcome::Kind::refused:
                return unanswered;
            case ControlOutcome::Kind::notAllApplied:
                return notAllApplied;
        }
        // Reached only for a kind outside the three listed.
        return answered;
    } catch (const ControlCommand::UsageError& error) {
        std::cerr << "tovrin-ctl: " << error.what() << "\n";
        return badCommand;
    } catch (const EncodingError& error) {
        std::cerr << "tovrin-ctl: " << error.what() << "\n";
        return badCommand;
    } catch (const std::system_error& error) {
        std::cerr << "tovrin-ctl: cannot reach the filter: " << error.what() << "\n";
        return unanswered;
    }
}
