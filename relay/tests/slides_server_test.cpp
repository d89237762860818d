// The slide on the phone through real sockets: a phone's fetch held until the
// companion puts a newer message into its slot, and the body limits that
// let a frame in on its route only.
#include "test_relay.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace relay::testing {
namespace {

using nlohmann::json;

// A hold far longer than the test's timeout: a fetch that answers with a
// message proves it was woken (one that ran out would answer 204).
constexpr std::uint64_t long_hold_ms = 10 * 60 * 1000;

RelayConfig held_config() {
    auto c = test_config(long_hold_ms);
    c.handler.status_hold_ms = long_hold_ms;
    return c;
}

void wait_for_held_phone_requests(Server& server, std::size_t n) {
    while (server.held_phone_requests() != n) std::this_thread::yield();
}

struct HeldFetch : ::testing::Test {
    TestRelay relay{held_config()};
    Client companion{relay};
    TestSession s = create_session(companion);

    std::future<TestResponse> fetch_in_background(const std::string& phone, std::uint64_t after) {
        return std::async(std::launch::async, [this, phone, after] {
            Client page(relay);
            return page.get(s.frame_target(phone) + "&after=" + std::to_string(after), s.phone_token);
        });
    }
};

TEST_F(HeldFetch, IsWokenByAPutIntoItsSlotAndNotByAnother) {
    auto fetch = fetch_in_background("p1", 0);
    auto other = fetch_in_background("p2", 0);
    wait_for_held_phone_requests(relay.server(), 2);

    // As large as a frame may be: the server reads it whole.
    std::string frame(131072, '\0');
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7 % 251);
    const auto put = companion.raw(s.frame_put("p1", frame));
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.json(), (json{{"n", 1}}));

    const auto got = fetch.get();
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.header("x-frame"), "1");
    EXPECT_EQ(got.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(got.body == frame);
    // The other page's fetch waits on: a put is answered after any wake-up it caused.
    EXPECT_EQ(relay.server().held_phone_requests(), 1u);
    ASSERT_EQ(companion.raw(s.frame_put("p2", "two")).status, 200);
    EXPECT_EQ(other.get().body, "two");
    EXPECT_EQ(relay.server().held_phone_requests(), 0u);
}

TEST(SlideBodyLimits, OnlyAFramePutMayCarryAFramesBytes) {
    TestRelay relay{test_config()};
    Client companion{relay};
    const auto s = create_session(companion);
    EXPECT_EQ(companion.raw(s.frame_put("p", std::string(131073, 'x'))).status, 413);

    Client phone{relay};
    const std::string large(4096, 'A');
    const auto shared = phone.post(s.share_target("p"), json{{"sealed", large}}.dump(), s.phone_token);
    EXPECT_EQ(shared.status, 413) << "a share message carried a body past the usual limit";
    Client other{relay};
    const auto put_elsewhere = other.raw("PUT " + s.share_target("p") +
                                         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
                                         "Content-Length: 4096\r\n\r\n" + large);
    EXPECT_EQ(put_elsewhere.status, 413);
    // The connection that sent a frame goes on with the usual limits.
    Client again{relay};
    ASSERT_EQ(again.raw(s.frame_put("p", std::string(131072, 'x'))).status, 200);
    EXPECT_EQ(again.post(s.share_target("p"), json{{"sealed", large}}.dump(), s.phone_token).status, 413);
}

}  // namespace
}  // namespace relay::testing
