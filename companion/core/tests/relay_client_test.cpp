// The relay client and a poll task against a real HTTPS server on loopback,
// whose certificate chains to an authority made for the test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "support/keyboard_recording.hpp"
#include "core/keyboard.hpp"
#include "core/poll_loop.hpp"
#include "core/relay_client.hpp"
#include "support/recording_app.hpp"
#include "support/tls_test_server.hpp"

namespace companion {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TlsTestServer;

const std::filesystem::path test_ca_dir = COMPANION_TEST_CA_DIR;
const std::filesystem::path other_ca_dir = COMPANION_OTHER_CA_DIR;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string session_body =
    R"({"sessionId":"s 1&x=#y","code":"ABC123","companionToken":"secret-token","expiresAt":4102444800000,)"
    R"("remoteUrl":"https://relay.test/r/ABC123"})";
const std::string encoded_session_id = "s%201%26x%3D%23y";

class RelayOverHttps : public ::testing::Test {
protected:
    std::unique_ptr<HttpsClient> trusting_client(std::chrono::milliseconds timeout = 10s) {
        return std::make_unique<HttpsClient>(read_file(test_ca_dir / "ca.pem"), timeout);
    }
    HttpsRelayClient relay_client(std::chrono::milliseconds timeout = 10s) {
        return HttpsRelayClient(server.origin(), trusting_client(timeout));
    }

    TlsTestServer server{test_ca_dir / "server.pem", test_ca_dir / "server.key"};
};

TEST_F(RelayOverHttps, CreatesAndPollsASessionOnOneConnection) {
    server.enqueue(ScriptedReply::http(201, session_body));
    server.enqueue(ScriptedReply::http(200, R"({"command":"next","expiresAt":4102444800000})"));
    server.enqueue(ScriptedReply::http(200, R"({"expiresAt":4102444800000})"));
    auto client = relay_client();

    const auto session = client.create_session();
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(*session, (CloudSession{"s 1&x=#y", "ABC123", "secret-token", 4102444800000,
                                      "https://relay.test/r/ABC123"}));
    const auto first = client.poll(*session);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, (PollResult{"next", 4102444800000}));
    const auto second = client.poll(*session);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, (PollResult{std::nullopt, 4102444800000}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    const RecordedRequest& create = requests[0];
    EXPECT_EQ(create.request_line, "POST /api/relay/sessions HTTP/1.1");
    EXPECT_EQ(create.header("content-type"), "application/json");
    EXPECT_EQ(create.header("content-length"), "2");
    EXPECT_EQ(create.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(create.header("authorization"), std::nullopt);
    EXPECT_EQ(create.header("expect"), std::nullopt);
    EXPECT_EQ(create.body, "{}");
    for (std::size_t i = 1; i < 3; ++i) {
        const RecordedRequest& poll = requests[i];
        EXPECT_EQ(poll.request_line, "GET /api/relay/poll?session=" + encoded_session_id + " HTTP/1.1");
        EXPECT_EQ(poll.header("authorization"), "Bearer secret-token");
        EXPECT_EQ(poll.header("content-type"), std::nullopt);
        EXPECT_EQ(poll.header("content-length"), std::nullopt);
        EXPECT_EQ(poll.body, "");
    }
    // Only the client's own defaults besides ours.
    for (const auto& request : requests) {
        for (const auto& [name, value] : request.headers) {
            EXPECT_TRUE(name == "host" || name == "accept" || name == "content-type" || name == "content-length" ||
                        name == "authorization")
                << name;
        }
    }
    for (const auto& request : requests) {
        EXPECT_EQ(request.connection, 1);
    }
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(RelayOverHttps, StatusFailuresNameTheStatus) {
    struct Case {
        int status;
        std::string create_error;
        std::string poll_error;
    };
    const std::vector<Case> cases = {
        {404, "Cloud session failed (404 Not Found)", "Cloud returned 404 Not Found"},
        {503, "Cloud session failed (503 Service Unavailable)", "Cloud returned 503 Service Unavailable"},
        {300, "Cloud session failed (300 Multiple Choices)", "Cloud returned 300 Multiple Choices"},
        {418, "Cloud session failed (418 <unknown status code>)", "Cloud returned 418 <unknown status code>"},
    };
    auto client = relay_client();
    const CloudSession session{"sid", "c", "secret-token", 1, "u"};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.status);
        // The body of a failure is never read, however it looks.
        server.enqueue(ScriptedReply::http(test.status, session_body, "Whatever The Server Says"));
        server.enqueue(ScriptedReply::http(test.status, R"({"expiresAt":1})", "Whatever The Server Says"));
        const auto created = client.create_session();
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), test.create_error);
        const auto polled = client.poll(session);
        ASSERT_FALSE(polled.has_value());
        EXPECT_EQ(polled.error(), test.poll_error);
    }
}

TEST_F(RelayOverHttps, EveryTwoHundredStatusIsASuccess) {
    auto client = relay_client();
    const CloudSession session{"sid", "c", "t", 1, "u"};
    for (const int status : {200, 202, 299}) {
        server.enqueue(ScriptedReply::http(status, R"({"expiresAt":9})"));
        const auto polled = client.poll(session);
        ASSERT_TRUE(polled.has_value()) << status << ": " << polled.error();
        EXPECT_EQ(polled->expiresAt, 9U);
    }
}

TEST_F(RelayOverHttps, BodiesThatDoNotReadAsTheRecordFail) {
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty object", ScriptedReply::http(200, "{}"), "error decoding response body"},
        {"204 without a body", ScriptedReply::http(204, ""), "error decoding response body"},
        {"text after the object", ScriptedReply::http(200, session_body + "x"), "error decoding response body"},
        {"code null",
         ScriptedReply::http(200, R"({"sessionId":"s","code":null,"companionToken":"t","expiresAt":1,"remoteUrl":"u"})"),
         "error decoding response body"},
        {"body breaks off", ScriptedReply::broken_body(session_body.substr(0, 20), session_body.size()),
         "error reading response body"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        server.enqueue(test.reply);
        auto client = relay_client();
        const auto created = client.create_session();
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), test.error);
    }
}

// A hostile relay streams a reply body without end: the request ends as soon as
// the body passes the limit, far before the timeout, with only that much read;
// the next request on the same client works.
TEST_F(RelayOverHttps, AReplyBodyPastTheLimitEndsTheRequestAndTheNextWorks) {
    constexpr std::uint64_t gigabyte = 1ULL << 30;
    const std::string small = R"({"expiresAt":9})";
    const auto padded = [&](std::size_t size) { return small + std::string(size - small.size(), ' '); };
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::string error;  // empty: read whole
    };
    const std::vector<Case> cases = {
        {"endless success body", ScriptedReply::endless_body(200, gigabyte), "error reading response body"},
        {"endless failure body", ScriptedReply::endless_body(503, gigabyte), "Cloud returned 503 Service Unavailable"},
        {"one byte past the limit", ScriptedReply::http(200, padded(HttpsClient::max_body_bytes + 1)),
         "error reading response body"},
        {"exactly the limit", ScriptedReply::http(200, padded(HttpsClient::max_body_bytes)), ""},
    };
    // A timeout far longer than the test may take: only the limit can end the transfer.
    auto client = relay_client(120s);
    const CloudSession session{"sid", "c", "secret-token", 1, "u"};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto written_before = server.filler_written();
        server.enqueue(test.reply);
        const auto start = std::chrono::steady_clock::now();
        const auto polled = client.poll(session);
        const auto took = std::chrono::steady_clock::now() - start;
        if (test.error.empty()) {
            ASSERT_TRUE(polled.has_value()) << polled.error();
            EXPECT_EQ(polled->expiresAt, 9U);
        } else {
            ASSERT_FALSE(polled.has_value());
            EXPECT_EQ(polled.error(), test.error);
        }
        EXPECT_LT(took, 60s);
        // What the server got out is the limit plus what the sockets hold in between.
        EXPECT_LT(server.filler_written() - written_before, 64ULL << 20);

        server.enqueue(ScriptedReply::http(200, R"({"command":"next","expiresAt":9})"));
        const auto next = client.poll(session);
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_EQ(*next, (PollResult{"next", 9}));
    }
}

TEST_F(RelayOverHttps, ARequestThatCannotBeCompletedNamesTheFullUrl) {
    const testing::UnusedPort port;
    const std::string origin = "https://127.0.0.1:" + std::to_string(port.number());
    HttpsRelayClient client(origin, trusting_client());
    const auto created = client.create_session();
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "error sending request for url (" + origin + "/api/relay/sessions)");
    const auto polled = client.poll(CloudSession{"a b", "c", "secret-token", 1, "u"});
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), "error sending request for url (" + origin + "/api/relay/poll?session=a%20b)");
}

TEST_F(RelayOverHttps, ARelayThatDoesNotAnswerInTimeFails) {
    server.enqueue(ScriptedReply::no_answer());
    auto client = relay_client(300ms);
    const auto polled = client.poll(CloudSession{"sid", "c", "secret-token", 1, "u"});
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), "error sending request for url (" + server.origin() + "/api/relay/poll?session=sid)");
}

TEST_F(RelayOverHttps, ATokenThatWouldAddHeadersIsNotSent) {
    auto client = relay_client();
    const auto polled = client.poll(CloudSession{"sid", "c", "secret\r\nX-Injected: 1", 1, "u"});
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), "error sending request for url (" + server.origin() + "/api/relay/poll?session=sid)");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RelayOverHttps, TakesTheShareInboxAndPutsSlotMessagesOnOneConnection) {
    server.enqueue(ScriptedReply::http(200, R"({"expiresAt":9,"share":true})"));
    server.enqueue(ScriptedReply::http(200, R"({"messages":[{"phone":"ph-1","commit":"Y29t"},{"phone":"ph-1","offer":"b2Zm"}]})"));
    server.enqueue(ScriptedReply::http(200, R"({"n":3})"));
    server.enqueue(ScriptedReply::http(200, R"({"expiresAt":9})"));
    auto client = relay_client();
    const CloudSession session{"s 1&x=#y", "c", "secret-token", 1, "u"};
    // Every byte value, the ones that end strings in C among them.
    std::vector<std::uint8_t> message(600);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);

    const auto polled = client.poll(session);
    ASSERT_TRUE(polled.has_value()) << polled.error();
    EXPECT_EQ(*polled, (PollResult{std::nullopt, 9, true}));
    const auto inbox = client.take_share_inbox(session);
    ASSERT_TRUE(inbox.has_value()) << inbox.error();
    EXPECT_EQ(*inbox, (std::vector<ShareMessage>{{"ph-1", ShareMessage::Kind::commit, "Y29t"},
                                                 {"ph-1", ShareMessage::Kind::offer, "b2Zm"}}));
    const auto put = client.put_slot_message(session, "ph 1&", message);
    ASSERT_TRUE(put.has_value()) << put.error();
    EXPECT_EQ(*put, 3U);
    // A GET after the PUT on the same connection is a GET again.
    const auto after = client.poll(session);
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(*after, (PollResult{std::nullopt, 9, false}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[1].request_line, "GET /api/relay/share?session=" + encoded_session_id + " HTTP/1.1");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[1].body, "");
    const RecordedRequest& slot = requests[2];
    EXPECT_EQ(slot.request_line,
              "PUT /api/relay/frame?session=" + encoded_session_id + "&phone=ph%201%26 HTTP/1.1");
    EXPECT_EQ(slot.header("authorization"), "Bearer secret-token");
    EXPECT_EQ(slot.header("content-type"), "application/octet-stream");
    EXPECT_EQ(slot.header("content-length"), "600");
    EXPECT_EQ(slot.header("expect"), std::nullopt);
    EXPECT_EQ(slot.body, std::string(message.begin(), message.end()));
    EXPECT_EQ(requests[3].request_line, "GET /api/relay/poll?session=" + encoded_session_id + " HTTP/1.1");
    EXPECT_EQ(requests[3].body, "");
    for (const auto& request : requests) {
        EXPECT_EQ(request.connection, 1);
    }
}

TEST_F(RelayOverHttps, ShareRequestsFailAsThePollDoes) {
    const CloudSession session{"sid", "c", "secret-token", 1, "u"};
    const std::vector<std::uint8_t> message{1, 2, 3};
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not found", ScriptedReply::http(404, "{}"), "Cloud returned 404 Not Found"},
        {"too many", ScriptedReply::http(429, "{}"), "Cloud returned 429 <unknown status code>"},
        {"too large", ScriptedReply::http(413, "{}"), "Cloud returned 413 Content Too Large"},
        {"not the record", ScriptedReply::http(200, R"({"messages":1,"n":"x"})"), "error decoding response body"},
    };
    auto client = relay_client();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        server.enqueue(test.reply);
        server.enqueue(test.reply);
        const auto inbox = client.take_share_inbox(session);
        ASSERT_FALSE(inbox.has_value());
        EXPECT_EQ(inbox.error(), test.error);
        const auto put = client.put_slot_message(session, "p", message);
        ASSERT_FALSE(put.has_value());
        EXPECT_EQ(put.error(), test.error);
    }

    const testing::UnusedPort port;
    const std::string origin = "https://127.0.0.1:" + std::to_string(port.number());
    HttpsRelayClient unreachable(origin, trusting_client());
    const auto inbox = unreachable.take_share_inbox(CloudSession{"a b", "c", "secret-token", 1, "u"});
    ASSERT_FALSE(inbox.has_value());
    EXPECT_EQ(inbox.error(), "error sending request for url (" + origin + "/api/relay/share?session=a%20b)");
    const auto put = unreachable.put_slot_message(CloudSession{"a b", "c", "secret-token", 1, "u"}, "p", message);
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error(), "error sending request for url (" + origin + "/api/relay/frame?session=a%20b&phone=p)");

    // A token that would add headers is never sent.
    const auto before = server.requests().size();
    const auto injected = client.put_slot_message(CloudSession{"sid", "c", "t\r\nX-Injected: 1", 1, "u"}, "p", message);
    ASSERT_FALSE(injected.has_value());
    EXPECT_EQ(server.requests().size(), before);
}

TEST(RelayTrust, AServerWhoseAuthorityIsNotTrustedIsRefused) {
    TlsTestServer other{other_ca_dir / "server.pem", other_ca_dir / "server.key"};
    struct Case {
        std::string name;
        std::unique_ptr<HttpsClient> client;
    };
    std::vector<Case> cases;
    // Trusts the test authority only, not the one that signed this server.
    cases.push_back({"another authority", std::make_unique<HttpsClient>(read_file(test_ca_dir / "ca.pem"))});
    // The built-in roots know neither authority made for this run.
    cases.push_back({"built-in roots", std::make_unique<HttpsClient>()});
    // No roots at all, or text that holds no certificate: nothing is trusted.
    cases.push_back({"no roots", std::make_unique<HttpsClient>("")});
    cases.push_back({"not a certificate", std::make_unique<HttpsClient>("-----BEGIN CERTIFICATE-----\nnope\n")});
    for (auto& test : cases) {
        SCOPED_TRACE(test.name);
        HttpsRelayClient client(other.origin(), std::move(test.client));
        const auto created = client.create_session();
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), "error sending request for url (" + other.origin() + "/api/relay/sessions)");
    }
    EXPECT_TRUE(other.requests().empty());

    // The same server is reached once its authority is trusted.
    other.enqueue(ScriptedReply::http(200, session_body));
    HttpsRelayClient trusting(other.origin(), std::make_unique<HttpsClient>(read_file(other_ca_dir / "ca.pem")));
    EXPECT_TRUE(trusting.create_session().has_value());
}

TEST_F(RelayOverHttps, ASessionStartedOverHttpsTurnsAPolledCommandIntoAKeyStroke) {
    auto keyboard = std::make_shared<keyboard::RecordingBackend>();
    server.enqueue(ScriptedReply::http(200, session_body));
    // The reply's expiry has passed: the task ends right after this command.
    server.enqueue(ScriptedReply::http(200, R"({"command":"next","expiresAt":1})"));

    // The task lets go of the application handle last, after its client; the
    // test then waits for the task's thread to be gone, so that nothing of it
    // outlives the test.
    struct Release {
        std::mutex mutex;
        std::condition_variable done;
        bool released = false;
    };
    auto release = std::make_shared<Release>();
    std::shared_ptr<testing::RecordingApp> events(new testing::RecordingApp(), [release](testing::RecordingApp* app) {
        delete app;
        std::lock_guard lock(release->mutex);
        release->released = true;
        release->done.notify_all();
    });
    auto state = std::make_shared<RelayState>();
    auto client = std::make_shared<HttpsRelayClient>(server.origin(), trusting_client());
    const auto view = start_session(events, state, thread_runtime(), std::make_shared<Keyboard>(keyboard), std::move(client));
    ASSERT_TRUE(view.has_value()) << view.error();
    EXPECT_EQ(to_json(*view), R"({"code":"ABC123","remoteUrl":"https://relay.test/r/ABC123","expiresAt":4102444800000})");
    EXPECT_EQ(state->generation.load(), 1U);

    ASSERT_TRUE(events->wait_for("expired", 20s));
    EXPECT_EQ(events->events(), (std::vector<testing::EmittedEvent>{
                                    testing::relay_status("connected", "Cloud remote is ready"),
                                    testing::relay_status("command", "Next slide received"),
                                    testing::relay_status("expired", "Session expired"),
                                }));
    EXPECT_EQ(keyboard->posted(), (std::vector<keyboard::RecordingBackend::Posted>{{124, true}, {124, false}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1].request_line, "GET /api/relay/poll?session=" + encoded_session_id + " HTTP/1.1");
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    for (const auto& payload : events->payloads()) {
        EXPECT_EQ(payload.find("secret-token"), std::string::npos);
    }
    const pid_t task = events->emitters().back();
    EXPECT_NE(task, ::gettid());
    events.reset();
    std::unique_lock lock(release->mutex);
    ASSERT_TRUE(release->done.wait_for(lock, 20s, [&] { return release->released; }));
    const std::filesystem::path task_thread = "/proc/self/task/" + std::to_string(task);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::filesystem::exists(task_thread) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(std::filesystem::exists(task_thread));
}

}  // namespace
}  // namespace companion
