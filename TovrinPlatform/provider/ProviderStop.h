#pragma once

#include "TovrinPlatform/provider/ContentFilterProvider.h"
#include "TovrinPlatform/provider/ProviderStopReason.h"

namespace tovrin {

// Stops the provider and returns once its completion ran, on whichever thread it runs.
void stopProviderAndWait(ContentFilterProvider& provider, ProviderStopReason reason);

}  // namespace tovrin
