/*
 * Writes dates as JSON numbers, refusing NaN and infinities with EncodingError before converting.
 */
#include "TovrinCore/values/JSONWriting.h"

#include <cmath>

namespace tovrin {

nlohmann::ordered_json JSONWriting::seconds(Date date) {
    if (!std::isfinite(date)) throw EncodingError("a date that is not a finite number cannot be written");
    return nlohmann::ordered_json(date);
}

}  // namespace tovrin
