/*
 * Fetches a policy's block lists over HTTPS one at a time and saves each on the list queue. start
 * reads the installed lists' update times on that queue, then next walks the targets in order,
 * skipping fresh or unfetchable ones and sending one request. received logs a failure and moves
 * on, or saves the body on the queue and then calls next. The shared pointer captured in each
 * callback keeps the run alive until done is called after the last target.
 */
#include "TovrinFilter/PolicyListRun.h"

#include <utility>
#include <variant>

#include "TovrinCore/policy/BlocklistSource.h"
#include "TovrinCore/values/AbsoluteURL.h"
#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

std::vector<PolicyListRun::Target> PolicyListRun::targets(const OrganizationPolicy& policy) {
    std::vector<Target> targets;
    for (const std::string& id : policy.requiredBlocklists) {
        const auto source = BlocklistSource::source(id);
        // Built-in lists without a URL are skipped, and they carry an empty organization.
        if (source && source->url) targets.push_back(Target{id, "", *source->url});
    }
    for (const std::string& address : policy.blocklistURLs) {
        targets.push_back(
            Target{OrganizationPolicy::listID(address), policy.organization.value_or(""), address});
    }
    return targets;
}

bool PolicyListRun::isFetchable(const std::string& address) {
    // The URL parser lower-cases the scheme, so the scheme is compared as written.
    if (address.find('\0') != std::string::npos || !AbsoluteURL::hasHost(address)) return false;
    return address.compare(0, address.find(':'), "https") == 0;
}

void PolicyListRun::start(Context context, std::vector<Target> targets, Work done) {
    auto run = std::make_shared<PolicyListRun>(std::move(context), std::move(targets), std::move(done));
    run->context_.listQueue.async([run] {
        for (const InstalledBlocklist& list : *run->context_.installedLists.load()) {
            run->stored_.insert_or_assign(list.id, list.updated);
        }
        run->next();
    });
}

PolicyListRun::PolicyListRun(Context context, std::vector<Target> targets, Work done)
    : context_(std::move(context)), targets_(std::move(targets)), done_(std::move(done)) {}

bool PolicyListRun::isFresh(const Target& target) const {
    const auto stored = stored_.find(target.id);
    // A target with no installed list is never fresh.
    return stored != stored_.end() && context_.clock.now() - stored->second < freshFor;
}

void PolicyListRun::next() {
    while (nextTarget_ < targets_.size()) {
        const Target& target = targets_[nextTarget_++];
        if (isFresh(target) || !isFetchable(target.address)) continue;
        // target refers into targets_, which lives as long as the run that self holds.
        context_.https.get(target.address, [self = shared_from_this(), &target](HttpsClient::Result result) {
            self->received(target, std::move(result));
        });
        return;
    }
    if (done_) {
        // done_ is cleared before the call, so done runs at most once.
        Work done = std::move(done_);
        done_ = nullptr;
        done();
    }
}

void PolicyListRun::received(const Target& target, HttpsClient::Result result) {
    const Logger& log = context_.lifecycleLogger;
    if (const auto* failure = std::get_if<HttpsClient::Failure>(&result)) {
        log.error("policy list %{public}s could not be fetched: %{public}s", target.id, failure->description);
        next();
        return;
    }
    auto* response = std::get_if<HttpsClient::Response>(&result);
    if (!response || response->status != 200) {
        log.error("policy list %{public}s was refused by the server or is too large", target.id);
        next();
        return;
    }
    std::string text = UnicodeText::wellFormed(response->body);
    result = HttpsClient::Failure{};  // the body goes before the save, which holds the text
    context_.listQueue.async([self = shared_from_this(), &target, text = std::move(text)] {
        const int64_t code = self->context_.save(target, text);
        self->context_.lifecycleLogger.log("policy list %{public}s: %{public}ld domains", target.id, code);
        self->next();
    });
}

}  // namespace tovrin
