#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TovrinCore/rules/PortRange.h"
#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/IPAddress.h"
#include "TovrinCore/values/IPNetwork.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// The normalised condition of a rule: which apps, which destination, which ports. It does not
// carry the action or the dates, so it serves as the identity of a rule's condition.
struct RuleMatcher {
    // Which apps: every app (flows without an identified app too), every app of one signer, or
    // exactly one app.
    class AppScope {
      public:
        enum class Kind : uint8_t { any, signer, app };

        static AppScope any() { return AppScope(std::monostate{}); }
        static AppScope signer(AppIdentity::Signer signer) { return AppScope(std::move(signer)); }
        static AppScope app(AppIdentity app) { return AppScope(std::move(app)); }

        Kind kind() const { return static_cast<Kind>(value_.index()); }
        // Only for Kind::signer and Kind::app respectively.
        const AppIdentity::Signer& signerValue() const { return std::get<AppIdentity::Signer>(value_); }
        const AppIdentity& appValue() const { return std::get<AppIdentity>(value_); }

        bool matches(const std::optional<AppIdentity>& app) const;
        // Every app this scope covers is covered by the other.
        bool isSubset(const AppScope& other) const;

        friend bool operator==(const AppScope&, const AppScope&) = default;
        friend void hashAppend(SipHasher& hasher, const AppScope& scope);

      private:
        using Value = std::variant<std::monostate, AppIdentity::Signer, AppIdentity>;
        explicit AppScope(Value value) : value_(std::move(value)) {}
        Value value_;
    };

    // Which destinations: every one (flows with neither name nor address too), a normalised
    // domain and the names below it, or the addresses of a network.
    class Destination {
      public:
        enum class Kind : uint8_t { any, domain, network };

        static Destination any() { return Destination(std::monostate{}); }
        static Destination domain(std::string name, int labels) {
            return Destination(Domain{std::move(name), labels});
        }
        static Destination network(IPNetwork network) { return Destination(network); }

        Kind kind() const { return static_cast<Kind>(value_.index()); }
        // Only for Kind::domain.
        const std::string& domainName() const { return std::get<Domain>(value_).name; }
        int labels() const { return std::get<Domain>(value_).labels; }
        // Only for Kind::network.
        const IPNetwork& networkValue() const { return std::get<IPNetwork>(value_); }

        bool matches(std::optional<std::string_view> host, const std::optional<IPAddress>& address) const;
        // Every destination this one covers is covered by the other. Label counts are not compared.
        bool isSubset(const Destination& other) const;
        bool overlaps(const Destination& other) const;

        friend bool operator==(const Destination&, const Destination&) = default;
        friend void hashAppend(SipHasher& hasher, const Destination& destination);

      private:
        struct Domain {
            std::string name;
            int labels;
            friend bool operator==(const Domain&, const Domain&) = default;
        };
        using Value = std::variant<std::monostate, Domain, IPNetwork>;
        explicit Destination(Value value) : value_(std::move(value)) {}
        Value value_;
    };

    // Domains deeper than this make a rule invalid.
    static constexpr int maxDomainLabels = 31;

    AppScope app;
    Destination destination;
    // Absent covers every port, and flows without a port.
    std::optional<PortRange> ports;

    RuleMatcher(AppScope app, Destination destination, std::optional<PortRange> ports)
        : app(std::move(app)), destination(std::move(destination)), ports(ports) {}

    // None when the rule's domain is no valid domain or has more than maxDomainLabels labels, and
    // when the rule would cover every flow (any app, any destination, every port).
    static std::optional<RuleMatcher> fromRule(const Rule& rule);

    // 1 + the number of "." bytes.
    static int labelCount(std::string_view text);

    bool matches(const std::optional<AppIdentity>& app, std::optional<std::string_view> domain,
                 const std::optional<IPAddress>& address, std::optional<uint16_t> port) const;
    // Every flow this matcher covers is covered by the other (judged field by field).
    bool isSubset(const RuleMatcher& other) const;
    bool isStrictSubset(const RuleMatcher& other) const { return !(*this == other) && isSubset(other); }
    // Some flow could satisfy both (judged field by field).
    bool overlaps(const RuleMatcher& other) const;
    // The matcher covering exactly the flows both cover, when one matcher can say so; none when
    // some field has nothing in common, and for a domain against a network. Symmetric.
    std::optional<RuleMatcher> intersection(const RuleMatcher& other) const;

    friend bool operator==(const RuleMatcher&, const RuleMatcher&) = default;
    friend void hashAppend(SipHasher& hasher, const RuleMatcher& matcher);
};

}  // namespace tovrin
