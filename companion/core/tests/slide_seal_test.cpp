// The slide's key agreement and sealed messages, the companion against the
// phone's side in C++ (the same against the phone page's own code runs in
// tests/slide_seal/).
#include "core/slide_seal.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace companion::slides {
namespace {

// Runs a companion's Channel and a phone's PhoneChannel against each other in one process.
// Agreed::make creates two key pairs, gives the phone's point and its commitment to the companion
// and the companion's point in a key message to the phone, and keeps both ends. The tests then
// carry sealed messages across by hand: intact, altered, replayed or sent back the wrong way. Both
// channels count messages, so the order of seal and open calls matters. The last two tests check
// the base64url text form and the word lists.
Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

KeyPair make_pair() {
    auto pair = KeyPair::make();
    EXPECT_TRUE(pair) << pair.error();
    return std::move(*pair);
}

// A companion and a phone that went through the agreement.
struct Agreed {
    KeyPair companion_key;
    KeyPair phone_key;
    Channel companion;
    PhoneChannel phone;

    static Agreed make(std::string_view session = "S1", std::string_view phone_id = "phone-1") {
        KeyPair companion_key = make_pair();
        KeyPair phone_key = make_pair();
        auto commit = commitment(phone_key.point());
        auto companion = Channel::agree(companion_key, phone_key.point(), commit, session, phone_id);
        EXPECT_TRUE(companion) << companion.error();
        auto phone = PhoneChannel::agree(phone_key, key_message(companion_key.point()), session, phone_id);
        EXPECT_TRUE(phone) << phone.error();
        // The keys are moved into the result only now, after both agreements have used them.
        return Agreed{std::move(companion_key), std::move(phone_key), std::move(*companion), std::move(*phone)};
    }
};

TEST(SlideSeal, BothSidesAgreeAndOpenEachOthersMessages) {
    auto agreed = Agreed::make();
    EXPECT_EQ(agreed.companion.fingerprint(), agreed.phone.fingerprint());
    EXPECT_EQ(agreed.companion.fingerprint(),
              fingerprint_words(agreed.phone_key.point(), agreed.companion_key.point()));

    const Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0xff, 0xd9};
    const Bytes frame = agreed.companion.seal_frame(jpeg);
    // The parts in order are the kind byte, the companion's point, the counter, a sealed part one
    // byte longer than the image, and the tag.
    ASSERT_EQ(frame.size(), 1 + point_size + counter_size + 1 + jpeg.size() + tag_size);
    EXPECT_EQ(frame[0], sealed_message_kind);
    EXPECT_TRUE(std::equal(agreed.companion_key.point().begin(), agreed.companion_key.point().end(), frame.begin() + 1));
    // The counter is written highest byte first, and the first message is number 1, not 0.
    const Bytes counter_one = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(counter_one.begin(), counter_one.end(), frame.begin() + 1 + point_size));
    auto opened = agreed.phone.open(frame);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->kind, PhoneChannel::Opened::Kind::frame);
    EXPECT_EQ(opened->image, jpeg);

    auto state = agreed.phone.open(agreed.companion.seal_state("no-slideshow"));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->kind, PhoneChannel::Opened::Kind::state);
    EXPECT_EQ(state->state, "no-slideshow");

    auto stop = agreed.companion.open_phone_state(agreed.phone.seal_state("stop"));
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_EQ(*stop, "stop");
}

TEST(SlideSeal, AgreementRefusesAWrongCommitmentOrAnInvalidPoint) {
    auto companion = make_pair();
    auto phone = make_pair();
    auto other = make_pair();
    Point off_curve = phone.point();
    // Byte 64 is the last of the point, so only the second coordinate changes and it no longer
    // fits the first.
    off_curve[64] ^= 0x01;
    Point compressed_tag = phone.point();
    compressed_tag[0] = 0x02;
    const Bytes short_point(phone.point().begin(), phone.point().end() - 1);

    struct Case {
        const char* name;
        Bytes point;
        std::array<std::uint8_t, 32> commit;
    };
    // Except in the first row, the commitment matches the point it comes with, so the check of the
    // point itself has to refuse.
    const Case cases[] = {
        {"another key's commitment", Bytes(phone.point().begin(), phone.point().end()), commitment(other.point())},
        {"off the curve", Bytes(off_curve.begin(), off_curve.end()), commitment(off_curve)},
        {"not uncompressed", Bytes(compressed_tag.begin(), compressed_tag.end()), commitment(compressed_tag)},
        {"truncated", short_point, commitment(short_point)},
        {"all zero", Bytes(point_size, 0), commitment(Bytes(point_size, 0))},
    };
    for (const auto& c : cases) {
        auto channel = Channel::agree(companion, c.point, c.commit, "S1", "p");
        EXPECT_FALSE(channel) << c.name;
    }
    const auto commit = commitment(phone.point());
    EXPECT_FALSE(Channel::agree(companion, phone.point(), std::span(commit).first(31), "S1", "p"));

    Bytes bad_key = key_message(companion.point());
    // A key message is one leading byte and the 65 of the point. Index 65 is therefore the point's
    // last byte, which first(65) below cuts off.
    bad_key[65] ^= 0x01;
    EXPECT_FALSE(PhoneChannel::agree(phone, bad_key, "S1", "p"));
    const Bytes good_key = key_message(companion.point());
    EXPECT_FALSE(PhoneChannel::agree(phone, std::span(good_key).first(65), "S1", "p"));
}

TEST(SlideSeal, ThePhoneRefusesBadSlotMessages) {
    auto agreed = Agreed::make();
    // The three frames get the counters 1, 2 and 3. The second is the one tampered with; the first
    // comes back later as an old message.
    const Bytes first = agreed.companion.seal_frame(bytes("one"));
    const Bytes second = agreed.companion.seal_frame(bytes("two"));
    const Bytes third = agreed.companion.seal_frame(bytes("three"));

    // Works on a copy, so second stays intact to be opened later. In the counter's last byte the
    // flip turns 2 into 3, which is newer than anything opened, so the refusal must come from the
    // seal and not from the replay check.
    auto flipped = [](Bytes message, std::size_t at) {
        message[at] ^= 0x01;
        return message;
    };
    auto other = Agreed::make();
    const Bytes foreign = other.companion.seal_frame(bytes("one"));
    Bytes under_other_key = foreign;
    // Puts this companion's point into the foreign message, so that comparing the key no longer
    // tells it apart and the seal has to.
    std::copy(first.begin() + 1, first.begin() + 1 + point_size, under_other_key.begin() + 1);

    struct Case {
        const char* name;
        Bytes message;
    };
    // None of these may be accepted, nor move the counter on.
    const Case refused[] = {
        {"flipped ciphertext", flipped(second, 1 + point_size + counter_size)},
        {"flipped tag", flipped(second, second.size() - 1)},
        {"flipped counter", flipped(second, 1 + point_size + counter_size - 1)},
        {"another companion's key", foreign},
        {"another channel's seal under this key", under_other_key},
        {"truncated", Bytes(second.begin(), second.end() - 1)},
        {"only a tag", Bytes(second.begin(), second.begin() + 1 + point_size + counter_size + tag_size)},
        {"a key message", key_message(agreed.companion_key.point())},
        {"empty", {}},
    };
    for (const auto& c : refused) EXPECT_FALSE(agreed.phone.open(c.message)) << c.name;

    // Counter 2 opens although 1 was not opened before, so gaps are allowed. From then on 1 is too
    // old, even when seen for the first time, while 3 still opens.
    ASSERT_TRUE(agreed.phone.open(second));
    EXPECT_FALSE(agreed.phone.open(second)) << "replayed";
    EXPECT_FALSE(agreed.phone.open(first)) << "reordered";
    auto last = agreed.phone.open(third);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->image, bytes("three"));
}

TEST(SlideSeal, TheCompanionRefusesBadPhoneMessages) {
    auto agreed = Agreed::make();
    const Bytes first = agreed.phone.seal_state("stop");
    const Bytes second = agreed.phone.seal_state("stop");
    auto flipped = [](Bytes message, std::size_t at) {
        // Flips the highest bit: at byte 7 the counter goes from 2 to 130, newer than anything
        // opened, so again the seal has to catch it.
        message[at] ^= 0x80;
        return message;
    };
    auto other = Agreed::make();
    // The same key on another session or phone id seals under another key and
    // associated data: the phone of one session cannot speak for another.
    auto elsewhere = Agreed::make("S2", "phone-1");

    struct Case {
        const char* name;
        Bytes message;
    };
    const Case refused[] = {
        {"flipped counter", flipped(second, 7)},
        {"flipped ciphertext", flipped(second, counter_size)},
        {"flipped tag", flipped(second, second.size() - 1)},
        {"truncated", Bytes(second.begin(), second.end() - 1)},
        {"only a counter and tag", Bytes(second.begin(), second.begin() + counter_size + tag_size)},
        {"another phone's", other.phone.seal_state("stop")},
        {"counter zero", Bytes(counter_size + tag_size + 4, 0)},
        {"empty", {}},
    };
    for (const auto& c : refused) EXPECT_FALSE(agreed.companion.open_phone_state(c.message)) << c.name;
    EXPECT_FALSE(elsewhere.companion.open_phone_state(agreed.phone.seal_state("stop")));

    ASSERT_TRUE(agreed.companion.open_phone_state(second));
    EXPECT_FALSE(agreed.companion.open_phone_state(second)) << "replayed";
    EXPECT_FALSE(agreed.companion.open_phone_state(first)) << "reordered";
}

TEST(SlideSeal, DirectionsAreKeptApart) {
    // A phone's message put back into the slot (or the reverse) must not open:
    // the nonce and associated data name the direction.
    auto agreed = Agreed::make();
    const Bytes from_phone = agreed.phone.seal_state("stop");
    // Dresses the phone's message as one for the slot: its counter, sealed part and tag follow the
    // kind byte and the right point, in the order a slot message has them. The outer form fits, so
    // the seal has to refuse it.
    Bytes as_slot{sealed_message_kind};
    as_slot.insert(as_slot.end(), agreed.companion_key.point().begin(), agreed.companion_key.point().end());
    as_slot.insert(as_slot.end(), from_phone.begin(), from_phone.end());
    EXPECT_FALSE(agreed.phone.open(as_slot));

    const Bytes slot = agreed.companion.seal_state("stop");
    // Without the kind byte and the point, the rest has the form of a phone's message.
    EXPECT_FALSE(agreed.companion.open_phone_state(std::span(slot).subspan(1 + point_size)));
}

TEST(SlideSeal, Base64url) {
    struct Case {
        std::string_view text;
        Bytes bytes;
    };
    // The text has no padding, and - and _ stand for 62 and 63. The bytes fb ff split into 62, 63
    // and 60, written -_8, with two spare zero bits at the end.
    const Case cases[] = {
        {"", {}},
        {"AA", {0x00}},
        {"_w", {0xff}},
        {"-_8", {0xfb, 0xff}},
        {"Zm9vYmFy", bytes("foobar")},
        {"Zm9vYg", bytes("foob")},
        {"Zm9vYmE", bytes("fooba")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_base64url(c.bytes), c.text);
        EXPECT_EQ(from_base64url(c.text), c.bytes) << c.text;
    }
    // A alone has six bits, too few for a byte. AB, _x and Zm9vYh leave spare bits that are not
    // zero: B is 000001, and its last four bits are left over. Refusing these keeps one text for
    // each byte string. Padding, blanks, the + and / of plain base64 and non-ASCII letters fail
    // too.
    for (std::string_view malformed : {"A", "AB==", "Zm9v YmFy", "Zm9v+mFy", "Zm9v/mFy", "AB", "_x", "Zm9vYh", "é"})
        EXPECT_EQ(from_base64url(malformed), std::nullopt) << malformed;
}

TEST(SlideSeal, WordLists) {
    for (auto list : {adjectives(), animals()}) {
        // A set keeps one copy of equal words, so a repeated word within a list would bring the
        // count below 256.
        std::set<std::string_view> distinct(list.begin(), list.end());
        EXPECT_EQ(distinct.size(), 256u);
        for (auto word : list) {
            EXPECT_FALSE(word.empty());
            EXPECT_EQ(word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << word;
        }
    }
}

}  // namespace
}  // namespace companion::slides
