// The folder of the test CA that a test program's relays and clients use:
// made by the test CA fixture (see CMakeLists.txt); each test program names
// its own, in test_ca_dir.cpp compiled with RELAY_TEST_CA_DIR. Kept apart
// from test_relay.hpp so that each program's copy compiles in a moment.
#pragma once

#include <string>

namespace relay::testing {

std::string test_ca_dir();

}  // namespace relay::testing
