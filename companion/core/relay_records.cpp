/*
 * Decodes the relay's JSON replies into records and refuses a reply that does not fit, with the
 * same failure text for every cause. Flat records go through read_record: the decoder lists the
 * expected members as Field entries, the parser feeds RecordReader one event at a time, and the
 * values land in those entries, from which the decoder builds its result. A callback that returns
 * false stops the parse, so wrong types and repeated members are caught on the spot, while missing
 * members are found at the end. The share inbox holds a list of objects and is read as a whole
 * document instead.
 */
#include "core/relay_records.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

namespace companion {
namespace {

using Json = nlohmann::json;

// The JSON values a member may hold. A plain string refuses null; nullable_string takes either.
enum class Kind { string, nullable_string, unsigned_integer, boolean };

// One expected member together with the place its value is read into. Which of text, number and
// flag is meaningful follows from kind.
struct Field {
    Field(std::string_view field_name, Kind field_kind, bool is_required = true)
        : name(field_name), kind(field_kind), required(is_required) {}

    std::string_view name;
    Kind kind;
    bool required;
    // Filled while reading.
    bool seen = false;
    // Stays empty for null as well as for an absent member, so an optional nullable field gives
    // the same result either way.
    std::optional<std::string> text;
    std::uint64_t number = 0;
    bool flag = false;
};

// Reads one object's members into `fields`, refusing anything the record does
// not allow. Members that are not fields are skipped whatever their value.
class RecordReader final : public nlohmann::json_sax<Json> {
public:
    explicit RecordReader(std::span<Field> fields) : fields_(fields) {}

    // Looks at presence only: seen is set at the key, and a value of the wrong kind has already
    // failed the parse by then.
    bool complete() const {
        for (const auto& field : fields_) {
            if (field.required && !field.seen) {
                return false;
            }
        }
        return true;
    }

    bool null() override {
        return value([](Field& field) { return field.kind == Kind::nullable_string; });
    }
    bool boolean(bool val) override {
        return value([val](Field& field) {
            // Stored before the kind is checked, here and in the callbacks below. A mismatch
            // returns false and fails the whole record, so the stray value is not used.
            field.flag = val;
            return field.kind == Kind::boolean;
        });
    }
    bool number_integer(number_integer_t /*val*/) override { return value(refuse); }  // negative
    bool number_unsigned(number_unsigned_t val) override {
        return value([val](Field& field) {
            field.number = val;
            return field.kind == Kind::unsigned_integer;
        });
    }
    // Fractions, exponents and integers beyond 64 bits all arrive here.
    bool number_float(number_float_t /*val*/, const string_t& /*text*/) override { return value(refuse); }
    bool string(string_t& val) override {
        return value([&val](Field& field) {
            field.text = std::move(val);
            return field.kind == Kind::string || field.kind == Kind::nullable_string;
        });
    }
    bool binary(binary_t& /*val*/) override { return value(refuse); }

    bool start_object(std::size_t /*elements*/) override { return open(); }
    bool end_object() override { return close(); }
    // Unlike an object, an array may not be the outermost value.
    bool start_array(std::size_t /*elements*/) override { return depth_ > 0 && open(); }
    bool end_array() override { return close(); }

    bool key(string_t& val) override {
        // Only keys of the outer object name record members. In {"x":{"code":1}} the inner "code"
        // is met at depth 2 and leaves the code field untouched.
        if (depth_ != 1) {
            return true;
        }
        current_ = nullptr;
        for (auto& field : fields_) {
            if (field.name == val) {
                // A repeated member is refused, rather than letting the first or the last one win.
                if (field.seen) {
                    return false;
                }
                field.seen = true;
                current_ = &field;
            }
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*ex*/) override {
        // Returning false makes sax_parse report the syntax error as a plain false instead of an
        // exception.
        return false;
    }

private:
    static bool refuse(Field& /*field*/) { return false; }

    // A scalar value: the top level must be an object; a record member must
    // pass `accept`; anything else is skipped.
    template <typename Accept>
    bool value(Accept accept) {
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1 && current_ != nullptr) {
            return accept(*current_);
        }
        return true;
    }

    bool open() {
        // An object or array as the value of a record member has the wrong type.
        if (depth_ == 1 && current_ != nullptr) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::span<Field> fields_;
    // The field that the next value belongs to; null after a key that is not a field, which is how
    // that member's value gets skipped.
    Field* current_ = nullptr;
    // 0 outside the outer object, 1 among its members, higher inside a skipped object or array.
    std::size_t depth_ = 0;
};

bool read_record(std::string_view body, std::span<Field> fields) {
    // The parser would skip a byte order mark; the body may only start with
    // blanks or the value itself.
    if (body.starts_with("\xEF\xBB\xBF")) {
        return false;
    }
    RecordReader reader(fields);
    // Strict parsing also refuses text after the closing brace. Both conditions matter: {} parses
    // well but is incomplete when a field is required.
    const bool parsed = Json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    return parsed && reader.complete();
}

std::unexpected<std::string> decode_failure() {
    return std::unexpected(std::string(decode_failure_text));
}

}  // namespace

std::expected<CloudSession, std::string> decode_cloud_session(std::string_view body) {
    std::array fields{
        Field{"sessionId", Kind::string},
        Field{"code", Kind::string},
        Field{"companionToken", Kind::string},
        Field{"expiresAt", Kind::unsigned_integer},
        Field{"remoteUrl", Kind::string},
    };
    if (!read_record(body, fields)) {
        return decode_failure();
    }
    // Each text can be dereferenced because read_record succeeds only if all five required members
    // came with their kind. The indexes follow the order of the array above, so the two must
    // change together.
    return CloudSession{
        .sessionId = std::move(*fields[0].text),
        .code = std::move(*fields[1].text),
        .companionToken = std::move(*fields[2].text),
        .expiresAt = fields[3].number,
        .remoteUrl = std::move(*fields[4].text),
    };
}

std::expected<PollResult, std::string> decode_poll_result(std::string_view body) {
    std::array fields{
        Field{"command", Kind::nullable_string, /*required=*/false},
        Field{"expiresAt", Kind::unsigned_integer},
        Field{"share", Kind::boolean, /*required=*/false},
    };
    if (!read_record(body, fields)) {
        return decode_failure();
    }
    // Without a "share" member the flag keeps its initial false; a null or absent command becomes
    // an empty optional.
    return PollResult{.command = std::move(fields[0].text), .expiresAt = fields[1].number, .share = fields[2].flag};
}

// All or nothing: one malformed entry fails the whole inbox, and no partial list is returned. An
// empty "messages" list is a success with no messages, and the order of the reply is kept.
std::expected<std::vector<ShareMessage>, std::string> decode_share_inbox(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) {
        return decode_failure();
    }
    const Json reply = Json::parse(body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // is refused here too.
    if (!reply.is_object()) {
        return decode_failure();
    }
    const auto list = reply.find("messages");
    if (list == reply.end() || !list->is_array()) {
        return decode_failure();
    }
    static constexpr std::array<std::pair<std::string_view, ShareMessage::Kind>, 3> kinds{{
        {"commit", ShareMessage::Kind::commit},
        {"offer", ShareMessage::Kind::offer},
        {"sealed", ShareMessage::Kind::sealed},
    }};
    std::vector<ShareMessage> messages;
    messages.reserve(list->size());
    for (const Json& entry : *list) {
        if (!entry.is_object()) {
            return decode_failure();
        }
        const auto phone = entry.find("phone");
        if (phone == entry.end() || !phone->is_string()) {
            return decode_failure();
        }
        std::optional<ShareMessage> message;
        for (const auto& [name, kind] : kinds) {
            const auto value = entry.find(name);
            if (value == entry.end()) {
                continue;
            }
            // An entry carries exactly one of the three kinds. One with both "offer" and "sealed"
            // fails here at the second match; one with none fails after the loop.
            if (!value->is_string() || message) {
                return decode_failure();
            }
            message = ShareMessage{phone->get<std::string>(), kind, value->get<std::string>()};
        }
        if (!message) {
            return decode_failure();
        }
        messages.push_back(std::move(*message));
    }
    return messages;
}

// Accepts {"n":7} as 7, while {"n":-1}, {"n":7.0}, {"n":"7"} and {} all fail.
std::expected<std::uint64_t, std::string> decode_slot_number(std::string_view body) {
    std::array fields{Field{"n", Kind::unsigned_integer}};
    if (!read_record(body, fields)) {
        return decode_failure();
    }
    return fields[0].number;
}

}  // namespace companion
