// The roots built into the companion: Mozilla's list as Debian ships it, then
// the configured extra authority, and never a root that was only added to the
// building machine's own trust store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/https_client.hpp"
#include "core/root_certificates.hpp"
#include "support/tls_test_server.hpp"

// Built by the same step as the built-in roots, from the fixture's folders
// (see tests.cmake): its Mozilla folder, then alone or with the local root as
// the extra authority.
#include "fixture_public_and_extra_roots.hpp"
#include "fixture_public_roots.hpp"

namespace companion {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedReply;
using testing::TlsTestServer;

const std::filesystem::path fixture_dir = COMPANION_ROOTS_FIXTURE_DIR;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BuiltInRoots, AreMozillasListInNameOrderThenTheConfiguredExtraAuthority) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(COMPANION_PUBLIC_ROOTS_DIR)) {
        if (entry.path().extension() == ".crt") files.push_back(entry.path());
    }
    ASSERT_FALSE(files.empty());
    std::ranges::sort(files, {}, [](const auto& path) { return path.filename().string(); });
    const std::string extra = COMPANION_EXTRA_ROOT_CA_FILE;
    if (!extra.empty()) files.emplace_back(extra);

    std::string expected;
    for (const auto& file : files) {
        std::string text = read_file(file);
        ASSERT_NE(text.find("-----BEGIN CERTIFICATE-----"), std::string::npos) << file;
        if (!text.ends_with('\n')) text += '\n';
        expected += text;
    }
    const std::string_view roots = built_in_roots();
    EXPECT_EQ(roots.size(), expected.size());
    EXPECT_TRUE(roots == expected) << "the built-in roots differ from " << files.size() << " files in "
                                   << COMPANION_PUBLIC_ROOTS_DIR;
}

// A machine on which a root was added locally: Mozilla's list (one public root)
// in usr/share/ca-certificates/mozilla, and in etc/ssl/certs that root, the
// local one and the bundle of both. A server of each authority answers.
TEST(BuiltInRoots, ARootAddedOnlyOnTheBuildingMachineIsNotTrusted) {
    TlsTestServer public_server{fixture_dir / "public-ca" / "server.pem", fixture_dir / "public-ca" / "server.key"};
    TlsTestServer local_server{fixture_dir / "local-ca" / "server.pem", fixture_dir / "local-ca" / "server.key"};
    const std::string machine_bundle = read_file(fixture_dir / "etc/ssl/certs/ca-certificates.crt");
    ASSERT_NE(machine_bundle.find(read_file(fixture_dir / "local-ca" / "ca.pem")), std::string::npos);

    struct Case {
        std::string name;
        std::string_view roots;
        bool public_trusted;
        bool local_trusted;
    };
    const std::vector<Case> cases = {
        {"Mozilla's list", embedded::fixture_public_roots, true, false},
        {"Mozilla's list and the local root as the extra authority", embedded::fixture_public_and_extra_roots, true,
         true},
        // What building from the machine's bundle would trust.
        {"the machine's bundle", machine_bundle, true, true},
    };
    for (const auto& test : cases) {
        for (auto [server, trusted] : {std::pair{&public_server, test.public_trusted},
                                       std::pair{&local_server, test.local_trusted}}) {
            SCOPED_TRACE(test.name + (server == &public_server ? ", public server" : ", local server"));
            const std::size_t requests_before = server->requests().size();
            if (trusted) server->enqueue(ScriptedReply::http(200, "{}"));
            HttpsClient client(test.roots, 10s);
            const std::string url = server->origin() + "/roots";
            const auto response = client.post_json(url, "{}");
            if (trusted) {
                ASSERT_TRUE(response.has_value()) << response.error();
                EXPECT_EQ(response->status, 200);
                EXPECT_EQ(server->requests().size(), requests_before + 1);
            } else {
                ASSERT_FALSE(response.has_value()) << "status " << response->status;
                EXPECT_EQ(response.error(), sending_failure_text(url));
                EXPECT_EQ(server->requests().size(), requests_before);
            }
        }
    }
}

}  // namespace
}  // namespace companion
