// The folder of the test CA that this test program's relays and clients use:
// each program is compiled with its own.
#include "test_ca_dir.hpp"

namespace relay::testing {

std::string test_ca_dir() { return RELAY_TEST_CA_DIR; }

}  // namespace relay::testing
