#include "TovrinCore/traffic/AppInterner.h"

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

size_t AppInterner::Hash::operator()(const AppIdentity& app) const {
    return KeyedHash{}(app);
}

const AppInterner::Handle& AppInterner::intern(const std::optional<AppIdentity>& app) {
    static const Handle none;
    if (!app) return none;
    if (auto found = apps_.find(*app); found != apps_.end()) return *found;
    // Sweeping before the table doubles keeps its size within twice the apps in use, at a cost
    // spread over the insertions that doubled it.
    if (apps_.size() >= 2 * sizeAfterSweep_ + 64) sweep();
    return *apps_.insert(std::make_shared<const AppIdentity>(*app)).first;
}

void AppInterner::sweep() {
    absl::erase_if(apps_, [](const Handle& app) { return app.use_count() == 1; });
    sizeAfterSweep_ = apps_.size();
}

}  // namespace tovrin
