/*
 * Provides the doctest main and checks that OpenStore refuses an unsupported URL scheme, listing
 * the forms it accepts.
 */
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include "store.h"

TEST_CASE("a database URL of an unknown kind is refused with the forms that work") {
  std::string error;
  auto store = collector::OpenStore("mysql://db/pings", error);
  CHECK(store == nullptr);
  CHECK(error.find("sqlite:PATH") != std::string::npos);
  CHECK(error.find("postgresql://") != std::string::npos);
}
