#include <gtest/gtest.h>

#include <string>

#include "TovrinCore/values/RegistrableDomain.h"

namespace tovrin {
namespace {

TEST(RegistrableDomain, Table) {
    const struct {
        const char* host;
        const char* result;
    } cases[] = {
        {"shop.example.co.uk", "example.co.uk"},
        {"shop.example.com.au", "example.com.au"},
        {"shop.example.io", "example.io"},
        {"a.b.example.org", "example.org"},
        {"example.co.uk", "example.co.uk"},
        {"co.uk", "co.uk"},
        {"example.com.", "example.com."},
        {"shop.example.com.", "example.com"},
        {"SHOP.EXAMPLE.CO.UK", "CO.UK"},
        {"10.0.0.1", "0.1"},
        {"a..b", "a..b"},
        {"a..b.c", "b.c"},
        {"", ""},
        {"localhost", "localhost"},
        {"x.example.gov.com", "gov.com"},  // the top label has three characters
        {"x.example.plc.uk", "example.plc.uk"},
        {"x.example.info.uk", "info.uk"},                      // not one of the generic second levels
        {"x.y.co.\xc3\xbc\xc3\xa9", "y.co.\xc3\xbc\xc3\xa9"},  // two characters, four bytes
        {"x.y.co.\xc3\xbc", "co.\xc3\xbc"},                    // one character, two bytes
    };
    for (const auto& c : cases) EXPECT_EQ(RegistrableDomain::of(c.host), c.result) << c.host;
}

}  // namespace
}  // namespace tovrin
